/*
 * Downloads the files of a model hub repository over HTTP into a local folder and, when offline,
 * lists and verifies that folder instead. A snapshot fetches the listing, refuses unusable paths,
 * filters the rest by globs and then handles the files one after another. A body streams into a
 * temporary file and a SHA-256 digest together and is renamed into place after its size and digest
 * checks. The metadata record written after the rename ties the file to a commit, which lets a
 * later snapshot skip it and an offline one check it. One Progress object runs through the whole
 * snapshot and is shown to the caller's handler as it advances.
 */
#include "PellarCore/Hub/HubClient.h"

#include "Base/TemporaryFiles.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>

#include "Base/AtomicFile.h"
#include <openssl/evp.h>

#include "Base/Cancellation.h"
#include "Base/FormatC.h"
#include "Base/Glob.h"
#include "Base/JsonNesting.h"
#include "Platform/Http/Http.h"

namespace fs = std::filesystem;

namespace hub {

std::string Repo::description() const { return "Repo(id: \"" + id + "\", type: " + std::string(toText(type)) + ")"; }

nlohmann::ordered_json toJson(const Repo& repo) {
    nlohmann::ordered_json json;
    json["id"] = repo.id;
    json["type"] = toText(repo.type);
    return json;
}

// Throws std::invalid_argument for a bad shape, and looks only at the two keys it needs, so
// further keys in the object are ignored.
Repo repoFromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw std::invalid_argument("Repo: expected an object");
    auto id = json.find("id");
    auto type = json.find("type");
    if (id == json.end() || !id->is_string()) throw std::invalid_argument("Repo: \"id\" must be a string");
    if (type == json.end() || !type->is_string()) throw std::invalid_argument("Repo: \"type\" must be a string");
    auto parsed = fromText<RepoType>(type->get<std::string>());
    if (!parsed) throw std::invalid_argument("Repo: unknown type \"" + type->get<std::string>() + "\"");
    return Repo{id->get<std::string>(), *parsed};
}

// With 3 files, one finished and the second half received, this is (1 + 0.5) / 3 = 0.5. A total of
// zero counts as done, which also avoids dividing by zero.
double Progress::fractionCompleted() const {
    if (totalUnitCount_ <= 0) return 1.0;
    return std::min(1.0, (static_cast<double>(completed_) + current_) / static_cast<double>(totalUnitCount_));
}

// Scales files to units of 100: completed 1, current 0.5 and total 3 print as 150/300. The part of
// the current file is cut to a whole unit, so 0.509 adds 50.
std::string Progress::description() const {
    return formatC("Progress(completed %lld/%lld, fraction %.3f)",
                   static_cast<long long>(completed_ * 100 + static_cast<std::int64_t>(current_ * 100)),
                   static_cast<long long>(totalUnitCount_ * 100), fractionCompleted());
}

// The maximum keeps the share from falling when a report is lower than the last one: 0.6 followed
// by 0.4 stays 0.6. The clamp covers a transfer that delivers more bytes than were announced.
void Progress::setCurrentFileFraction(double fraction) {
    current_ = std::max(current_, std::clamp(fraction, 0.0, 1.0));
}

// Count and share change together, so the fraction does not drop between files: 1 + 0.9 becomes 2
// + 0. The count stops at the total even if this is called too often.
void Progress::completeFile() {
    if (completed_ < totalUnitCount_) ++completed_;
    current_ = 0;
}

std::vector<std::string> filterByGlobs(const std::vector<std::string>& paths, const std::vector<std::string>& globs) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& path : paths) {
        bool match = globs.empty() ||
                     std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return globMatches(g, path); });
        // The match is tested first, so only matching paths enter the set; insert reports false
        // for a path already there, which drops repeats and keeps the input order.
        if (match && seen.insert(path).second) out.push_back(path);
    }
    return out;
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // A backslash separates folders on some platforms, and a NUL would cut the path short once it
    // reaches a C interface.
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part catches doubled and trailing slashes: "a//b" yields "" between the two,
        // and "a/" leaves start at the end of the text, where the last part is "".
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

// Reserved name at the top of a repository folder: fetchListing refuses hub files under it and
// localFiles leaves it out, so records and repository files cannot mix.
constexpr const char* kBookkeeping = ".hub";
// 67,108,864 bytes. The listing is held in memory as a whole before it is parsed, so its size
// needs a bound.
constexpr std::size_t kMaxListingBytes = 64u << 20;

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can produce.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

// Percent-encodes each component and keeps the "/" between them.
std::string encodePath(std::string_view path) {
    // Works component by component so that separators survive: a revision such as "refs/pr/1" is
    // encoded as three parts and still reads as three path steps.
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        out += http::percentEncode(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out += '/';
        start = end + 1;
    }
}

// Decides whether a version tag can be compared with a computed digest. A tag of another length,
// such as 40 hex digits, is not a SHA-256 and fails here. Upper and lower case both pass, so
// callers lower the tag before comparing.
bool isSha256Hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A decimal byte count; none for anything else.
std::optional<std::uint64_t> byteCount(std::string_view text) {
    const std::string digits = trim(text);
    // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below the 64-bit limit of
    // about 1.8e19, so stoull cannot overflow. Longer texts give no value, even the few 20-digit
    // ones that would fit.
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(digits);
}

// "W/\"abc\"" -> abc
std::string bareEtag(std::string etag) {
    etag = trim(etag);
    // The weak marker goes first, since only then does the opening quote stand at the front. The
    // length test below keeps a lone quote from being taken as both the opening and the closing
    // one.
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// Owns one OpenSSL digest context. Feed the data with update in order, then call hex once: it
// finalises the context, so nothing may be added afterwards. Copying is disabled because two
// owners would free the same context.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw HubError("Could not start a SHA-256 digest");
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            // The high four bits come first, so the byte 0xAF is written as "af".
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string fileSha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw HubError("Could not read " + file.filename().string());
    Sha256 digest;
    std::array<char, 1 << 16> buffer;
    while (in) {
        // The last read usually falls short and puts the stream in a failed state, yet gcount
        // still holds the tail. A file of 70,000 bytes is hashed as 65,536 and then 4,464 bytes.
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.hex();
}

struct Answer {
    long status = 0;
    std::string commit;       // X-Repo-Commit of any answer in the redirect chain
    std::string linkedEtag;   // X-Linked-Etag of any answer (the file's version on the hub)
    std::optional<std::uint64_t> linkedSize;  // X-Linked-Size of any answer (the file's size on the hub)
    std::string etag;         // ETag of the last answer
    std::uint64_t received = 0;  // body bytes of the last answer
};

// Files are served from a storage host the hub redirects to; the token stays with the hub.
constexpr int kMaxRedirects = 10;

// Sorts transport failures by how far they got: no name or no connection is unreachable, a
// transfer that began and stopped is interrupted, and the rest keep Kind::other. Callers choose
// their own wording by this kind.
HubError transferFailure(const http::TransferError& error) {
    switch (error.failure) {
        case http::Failure::cannotResolve:
            return HubError("Couldn't find the model hub's server", 0, HubError::Kind::unreachable);
        case http::Failure::cannotConnect:
            return HubError("Couldn't connect to the model hub", 0, HubError::Kind::unreachable);
        case http::Failure::timedOut:
            return HubError("The model hub stopped answering (timed out)", 0, HubError::Kind::interrupted);
        case http::Failure::connectionLost:
            return HubError("The connection to the model hub was lost", 0, HubError::Kind::interrupted);
        case http::Failure::tooManyRedirects: return HubError("The model hub redirected too often");
        default:
            if (error.reason.empty()) return HubError("The download stopped unexpectedly");
            return HubError("The download from the model hub failed: " + error.reason);
    }
}

// One GET, redirects followed; a 2xx body goes to `sink` as it arrives. A sink that cannot take its
// bytes throws. Transport failures become a HubError whose text names what went wrong, never the URL.
Answer get(const std::string& url, const std::optional<std::string>& token, std::chrono::milliseconds idle,
           const http::ChunkSink& sink, const http::DownloadProgress& progress, std::stop_token stop) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.timeout = idle;
    request.maxRedirects = kMaxRedirects;
    request.headers = {{"User-Agent", "Quillet-hub/1"}};
    if (token && !token->empty()) {
        // A line break would end the header and turn the rest of the token into further header
        // lines. The check runs before anything is sent, and its message does not quote the token.
        if (token->find_first_of("\r\n") != std::string::npos) throw HubError("The model hub token holds a line break");
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    http::Response response;
    try {
        response = http::download(request, sink, progress, stop);
    } catch (const http::TransferError& error) {
        throw transferFailure(error);
    }
    Answer answer;
    answer.status = response.status;
    // Runs over the redirects in order and then the final answer, so a later value replaces an
    // earlier one, while a header that the final answer lacks keeps its value from a redirect.
    // Names are lowered because HTTP header names ignore case.
    const auto note = [&answer](const http::Headers& headers) {
        for (const auto& [name, value] : headers) {
            const std::string key = lower(name);
            if (key == "x-repo-commit") answer.commit = value;
            else if (key == "x-linked-etag") answer.linkedEtag = bareEtag(value);
            else if (key == "x-linked-size") answer.linkedSize = byteCount(value);
        }
    };
    for (const auto& redirect : response.redirects) note(redirect.headers);
    note(response.headers);
    // Taken from the final answer alone; the tag a redirecting answer carries in X-Linked-Etag is
    // kept apart in linkedEtag.
    answer.etag = bareEtag(response.header("ETag").value_or(""));
    answer.received = response.received;
    return answer;
}

// `what` completes the sentence, so 404 with "repository org/name at main" reads "The model hub
// has no repository org/name at main (404)".
std::string statusText(long status, const std::string& what) {
    switch (status) {
        case 401:
        case 403: return "The model hub refused access to " + what + " (" + std::to_string(status) + ")";
        case 404: return "The model hub has no " + what + " (404)";
        default: return "The model hub returned an error (" + std::to_string(status) + ") for " + what;
    }
}

// The id becomes part of both the request URLs and the local folder, so it must be a plain
// relative path; "../x" is refused before either is built.
void checkRepoId(const Repo& repo) {
    if (!isSafeRelativePath(repo.id)) throw HubError("Invalid repository id: " + repo.id);
}

// File URLs start directly with the id for models but with "datasets/" or "spaces/" for the
// others. The listing URL differs: it names the type in each case, "models" included.
std::string resolvePrefix(RepoType type) {
    switch (type) {
        case RepoType::models: return "";
        case RepoType::datasets: return "datasets/";
        case RepoType::spaces: return "spaces/";
    }
    return "";
}

fs::path metadataPath(const fs::path& repoFolder, const std::string& path) {
    // The suffix is appended and does not replace the extension, so "a/x.bin" and "a/x.txt" get
    // separate records, "a/x.bin.json" and "a/x.txt.json".
    return repoFolder / kBookkeeping / "metadata" / (path + ".json");
}

struct Metadata {
    std::string commit;
    std::string etag;
};

std::optional<Metadata> readMetadata(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    // Parsing without exceptions turns broken JSON into a discarded value, which is not an object,
    // so a damaged record counts as none: online the file is fetched again, offline the snapshot
    // fails. A missing field just stays empty.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Metadata meta;
    if (auto it = json.find("commit"); it != json.end() && it->is_string()) meta.commit = it->get<std::string>();
    if (auto it = json.find("etag"); it != json.end() && it->is_string()) meta.etag = it->get<std::string>();
    return meta;
}

// Writes `text` to `target` through a temporary file in the same folder, then renames it into place.
void writeAtomically(const fs::path& target, const std::string& text) {
    try {
        fs::create_directories(target.parent_path());
        writeFileAtomically(target, text);
    } catch (const fs::filesystem_error&) {
        // The message gives the file name alone, so the local folder names in the filesystem error
        // do not reach the caller.
        throw HubError("Could not write the download record of " + target.filename().string(), 0,
                       HubError::Kind::storage);
    }
}

// Compares whole components, not characters: "/base/repo2" is not inside "/base/repo", although
// the text starts the same. A folder counts as inside itself. No links are resolved here, so
// callers must pass resolved paths when links matter.
bool isInside(const fs::path& folder, const fs::path& candidate) {
    auto f = folder.lexically_normal();
    auto c = candidate.lexically_normal();
    auto fi = f.begin(), ci = c.begin();
    for (; fi != f.end(); ++fi, ++ci) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // trailing "/"
        if (ci == c.end() || *fi != *ci) return false;
    }
    return true;
}

// Creates the folders of a repository file one by one, checking before each step that, with every
// link resolved, it is still inside the repository folder.
fs::path preparedTarget(const fs::path& repoFolder, const std::string& path) {
    // Needs an existing folder, because canonical fails on a missing one; snapshot creates it
    // before the first download.
    const fs::path root = fs::canonical(repoFolder);
    const fs::path relative(path);
    fs::path current = repoFolder;
    const auto refuse = [&] {
        return HubError("Refused a file path from the model hub that leaves the repository: " + path);
    };
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        current /= *it;
        const bool last = std::next(it) == relative.end();
        std::error_code ec;
        // Looks at the entry itself rather than what a link points to, so a dangling link is still
        // seen as a link.
        auto status = fs::symlink_status(current, ec);
        if (fs::exists(status)) {
            if (fs::is_symlink(status)) {
                if (last) throw HubError("Refused to replace a link in the repository: " + path);
                // A linked folder is accepted as long as it resolves to a place inside the
                // repository. A link that cannot be resolved is refused as well.
                auto resolved = fs::canonical(current, ec);
                if (ec || !isInside(root, resolved)) throw refuse();
            }
        } else if (!last) {
            // Missing folders are made one level at a time, each below a parent that was just
            // checked. The last component is the file itself and is not created here.
            fs::create_directory(current);
        }
    }
    return repoFolder / relative;
}

}  // namespace

// Trailing slashes go because the URLs are built as endpoint + "/api/..." and would otherwise
// contain "//".
Client::Client(ClientSettings settings) : settings_(std::move(settings)) {
    while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
}

fs::path Client::localRepoLocation(const Repo& repo) const {
    return settings_.downloadBase / toText(repo.type) / fs::path(repo.id);
}

Client::Listing Client::fetchListing(const Repo& repo, const std::string& revision, std::stop_token stop) const {
    checkRepoId(repo);
    const std::string url = settings_.endpoint + "/api/" + std::string(toText(repo.type)) + "/" + encodePath(repo.id) +
                            "/revision/" + encodePath(revision);
    std::string body;
    Answer answer = get(url, settings_.token, settings_.idleTimeout,
                        [&](std::string_view chunk) {
                            // Tested before appending, so the collected body never grows past the
                            // limit, whatever the size of the chunks.
                            if (body.size() + chunk.size() > kMaxListingBytes)
                                throw HubError("The model hub's file listing is too large", 0,
                                               HubError::Kind::damaged);
                            body.append(chunk);
                        },
                        {}, stop);
    if (answer.status < 200 || answer.status >= 300)
        throw HubError(statusText(answer.status, "repository " + repo.id + " at " + revision), answer.status);

    const std::string unreadable = "The model hub sent an unreadable file listing for " + repo.id;
    auto json = parseBoundedJson<nlohmann::json>(body);
    if (!json.is_object()) throw HubError(unreadable, 0, HubError::Kind::damaged);
    Listing listing;
    // Without a "sha" the commit stays empty. downloadFile then skips no file and records the
    // commit named in the answer's headers instead.
    if (auto sha = json.find("sha"); sha != json.end() && sha->is_string()) listing.commit = sha->get<std::string>();
    auto siblings = json.find("siblings");
    if (siblings == json.end() || !siblings->is_array()) throw HubError(unreadable, 0, HubError::Kind::damaged);
    std::unordered_set<std::string> seen;
    // One bad entry fails the whole listing instead of being dropped, so a snapshot cannot quietly
    // lack a file.
    for (const auto& entry : *siblings) {
        if (!entry.is_object()) throw HubError(unreadable, 0, HubError::Kind::damaged);
        auto name = entry.find("rfilename");
        if (name == entry.end() || !name->is_string()) throw HubError(unreadable, 0, HubError::Kind::damaged);
        std::string path = name->get<std::string>();
        // The slash in the prefix test limits the refusal to the bookkeeping folder: ".hub" and
        // ".hub/x" are refused, while ".hubx" and "a/.hub" pass.
        if (!isSafeRelativePath(path) || path == kBookkeeping || path.rfind(std::string(kBookkeeping) + "/", 0) == 0)
            throw HubError("Refused a file path from the model hub's listing of " + repo.id + ": " + path);
        if (seen.insert(path).second) listing.files.push_back(std::move(path));
    }
    // A name cannot be a file and a folder at once ("a" beside "a/b"): no local copy could hold both.
    for (const auto& path : listing.files)
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (seen.count(path.substr(0, slash)))
                throw HubError("The model hub's listing of " + repo.id + " names " + path.substr(0, slash) +
                               " both as a file and as a folder");
    return listing;
}

std::vector<std::string> Client::listFiles(const Repo& repo, const std::string& revision, std::stop_token stop) const {
    if (settings_.offline) {
        // localFiles does not check the id, so it happens here; online, fetchListing does it. The
        // revision plays no part offline, where the result is whatever the local copy holds.
        checkRepoId(repo);
        return localFiles(repo);
    }
    return fetchListing(repo, revision, stop).files;
}

std::vector<std::string> Client::getFilenames(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs, std::stop_token stop) const {
    return filterByGlobs(listFiles(repo, revision, stop), globs);
}

void Client::downloadFile(const Repo& repo, const std::string& revision, const std::string& commit,
                          const std::string& path, const fs::path& repoFolder, Progress& progress,
                          const ProgressHandler& handler, std::stop_token stop) const {
    const fs::path target = preparedTarget(repoFolder, path);
    const fs::path meta = metadataPath(repoFolder, path);
    // A file is skipped when its record names the listed commit; its content is not hashed again
    // here. An empty commit must not match, since a record may hold an empty one too.
    if (!commit.empty() && fs::is_regular_file(target)) {
        auto recorded = readMetadata(meta);
        if (recorded && recorded->commit == commit) {
            // A skipped file still counts as finished, otherwise the fraction would not reach 1.
            progress.completeFile();
            if (handler) handler(progress);
            return;
        }
    }

    // A download killed part-way leaves its partial file behind; the next one into this repository
    // removes it and starts the file again from its first byte.
    const fs::path partials = repoFolder / kBookkeeping / "partial";
    // The partial folder lies inside the repository folder, which normally puts it on the same
    // filesystem as the target; a rename cannot cross from one filesystem to another.
    fs::create_directories(partials);
    fs::path temp;
    int fd = temporaryfiles::create(partials / fs::path(path).filename(), temp);
    if (fd < 0) throw HubError("Could not create a temporary file for " + path, 0, HubError::Kind::storage);
    // Removes the temporary file on every exit by exception from here on. The error_code form of
    // remove is needed because a destructor that throws during unwinding ends the program.
    struct Cleanup {
        fs::path file;
        bool keep = false;
        ~Cleanup() {
            if (!keep) {
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        }
    } cleanup{temp};

    // On success the stream owns the descriptor and closes it; on failure the descriptor is still
    // ours and has to be closed by hand.
    std::FILE* out = ::fdopen(fd, "wb");
    if (!out) {
        ::close(fd);
        throw HubError("Could not create a temporary file for " + path, 0, HubError::Kind::storage);
    }
    // Declared after cleanup, so when an exception unwinds, the stream is closed before the file
    // is removed.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(out, std::fclose);
    Sha256 digest;
    const std::string url = settings_.endpoint + "/" + resolvePrefix(repo.type) + encodePath(repo.id) + "/resolve/" +
                            encodePath(revision) + "/" + encodePath(path);
    // The same chunk is written and hashed in one go, which saves reading a large file back to
    // check it.
    Answer answer = get(url, settings_.token, settings_.idleTimeout,
                        [&](std::string_view chunk) {
                            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
                                throw HubError("Could not write the downloaded file " + path, 0,
                                               HubError::Kind::storage);
                            digest.update(chunk.data(), chunk.size());
                        },
                        [&](std::uint64_t received, std::optional<std::uint64_t> expected) {
                            // Without an announced length there is no share to report, so such a
                            // file moves the progress only when it completes.
                            if (!expected || *expected == 0) return;
                            progress.setCurrentFileFraction(static_cast<double>(received) /
                                                            static_cast<double>(*expected));
                            if (handler) handler(progress);
                        },
                        stop);
    if (answer.status < 200 || answer.status >= 300)
        throw HubError(statusText(answer.status, path + " in " + repo.id), answer.status);
    // fflush hands the stdio buffer to the system and fsync then forces it to the disk, so the
    // order matters. Both come before the rename, so the final name is not given to data that
    // still waits in memory.
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
        throw HubError("Could not write the downloaded file " + path, 0, HubError::Kind::storage);
    file.reset();

    // The linked tag is the file's version on the hub; the final answer's own tag is the fallback
    // when no answer carried one.
    const std::string version = !answer.linkedEtag.empty() ? answer.linkedEtag : answer.etag;
    // The hub names the size of a large file beside its digest; a copy of another length (a cut or
    // padded mirror answer whose own length matched) is not the file.
    if (answer.linkedSize && *answer.linkedSize != answer.received)
        throw HubError("The model hub sent " + path + " with " + std::to_string(answer.received) + " bytes instead of " +
                           std::to_string(*answer.linkedSize),
                       0, HubError::Kind::damaged);
    // Compared only when the version has the form of a SHA-256; another kind of tag says nothing
    // about this digest. hex() runs at most once here, as the digest requires.
    if (isSha256Hex(version) && lower(version) != digest.hex())
        throw HubError("Hash mismatch for " + path, 0, HubError::Kind::damaged);

    // Replaces an older copy in one step. If the run stops before the record is written, the
    // record is missing or names the earlier commit, so a snapshot at the new commit fetches the
    // file again.
    fs::rename(temp, target);
    cleanup.keep = true;
    nlohmann::ordered_json record;
    // The listing's commit comes first because the skip test of a later snapshot compares against
    // that value.
    record["commit"] = !commit.empty() ? commit : answer.commit;
    record["etag"] = version;
    writeAtomically(meta, record.dump());

    progress.completeFile();
    if (handler) handler(progress);
}

std::vector<std::string> Client::localFiles(const Repo& repo) const {
    const fs::path folder = localRepoLocation(repo);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw HubError("Repository not available locally");
    std::vector<std::string> local;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == kBookkeeping && it.depth() == 0) {
            // Continuing alone would still descend into the folder on the next increment. The
            // depth test limits this to the top level, so a ".hub" deeper down is listed like
            // other folders.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) local.push_back(it->path().lexically_relative(folder).generic_string());
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(local.begin(), local.end());
    return local;
}

// Fails with different messages for an empty local copy and for globs that match nothing in it.
// Each matched file must have a record, and one whose tag is a SHA-256 is read in full and hashed,
// which takes time for large files.
fs::path Client::offlineSnapshot(const Repo& repo, const std::vector<std::string>& globs,
                                 const ProgressHandler& handler) const {
    const fs::path folder = localRepoLocation(repo);
    const auto local = localFiles(repo);
    if (local.empty()) throw HubError("No files available locally for this repository");
    auto matched = filterByGlobs(local, globs);
    if (matched.empty()) throw HubError("No files matching the requested patterns are available locally");
    Progress progress(static_cast<std::int64_t>(matched.size()));
    for (const auto& path : matched) {
        auto meta = readMetadata(metadataPath(folder, path));
        if (!meta) throw HubError("Metadata not available for " + path);
        if (isSha256Hex(meta->etag) && lower(meta->etag) != fileSha256(folder / path))
            throw HubError("Hash mismatch for " + path, 0, HubError::Kind::damaged);
        progress.completeFile();
        if (handler) handler(progress);
    }
    return folder;
}

fs::path Client::snapshot(const Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressHandler& handler, std::stop_token stop) const {
    checkRepoId(repo);
    if (settings_.offline) return offlineSnapshot(repo, globs, handler);
    Listing listing = fetchListing(repo, revision, stop);
    auto files = filterByGlobs(listing.files, globs);
    const fs::path folder = localRepoLocation(repo);
    fs::create_directories(folder);
    Progress progress(static_cast<std::int64_t>(files.size()));
    // With nothing to fetch the loop makes no calls, so the handler is told once here, with a
    // total of 0 and a fraction of 1.
    if (files.empty() && handler) handler(progress);
    for (const auto& path : files) {
        // Skipped files transfer nothing, so a cancellation between them is noticed here. Files
        // already finished stay in place with their records, and a later snapshot at the same
        // commit can skip them.
        throwIfCancelled(stop);
        try {
            downloadFile(repo, revision, listing.commit, path, folder, progress, handler, stop);
        } catch (const fs::filesystem_error& error) {
            // Its text names our folders; say which file could not be stored, and why.
            throw HubError("Could not store " + path + " from " + repo.id + ": " + error.code().message(), 0,
                           HubError::Kind::storage);
        }
    }
    return folder;
}

}  // namespace hub
