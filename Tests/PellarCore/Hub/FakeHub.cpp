/*
 * Plays a model hub over loopback HTTP: a request is recorded, then matched by its path to a
 * repository listing, a file at a revision, or the storage address that a redirect points to.
 * Listings come from the folder tree unless a test has set a body, and a file's mode decides how
 * its answer goes wrong. The setters and the answering code share their state under one mutex,
 * which is released before files are read.
 */
#include "FakeHub.h"

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

LoopbackHttp::Reply status(int code, std::string body = {}, std::string contentType = {}) {
    LoopbackHttp::Reply reply;
    reply.status = code;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

}  // namespace

FakeHub::FakeHub(fs::path root) : root_(std::move(root)) {
    server_.handle([this](const LoopbackHttp::Request& request) { return answer(request); });
}

LoopbackHttp::Reply FakeHub::answer(const LoopbackHttp::Request& request) {
    // For "/org/model/resolve/main/a/b.bin" the resolve pattern yields "org/model", "main" and
    // "a/b.bin". The revision is matched but does not affect the answer.
    static const std::regex listingPath(R"(/api/models/(.+)/revision/([^/]+))");
    static const std::regex resolvePath(R"(/(.+?/.+?)/resolve/([^/]+)/(.+))");
    static const std::regex storagePath(R"(/storage/(.+?/.+?)/(.+))");
    const std::string path = request.decodedPath();
    {
        // Recorded before the method check, so refused requests show up too. The lock must end
        // here, because listing() and file() take the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        seen_.push_back({path, request.header("Authorization"), request.header("Host").value_or("")});
    }
    std::smatch m;
    if (request.method != "GET") return status(405);
    if (std::regex_match(path, m, listingPath)) return listing(m[1]);
    // Storage goes before resolve, since a stored path with "/resolve/" further in would match
    // both patterns.
    if (std::regex_match(path, m, storagePath)) return file(path, m[1], m[2]);
    if (std::regex_match(path, m, resolvePath)) return file(path, m[1], m[3]);
    return status(404);
}

LoopbackHttp::Reply FakeHub::listing(const std::string& id) {
    nlohmann::json listing;
    {
        std::lock_guard lock(mutex_);
        if (auto it = listings_.find(id); it != listings_.end()) return status(200, it->second, "application/json");
        listing["sha"] = commit_;
    }
    const fs::path folder = root_ / id;
    if (!fs::is_directory(folder)) return status(404, R"({"error":"Repository not found"})", "application/json");
    // In path order, as the hub lists them, so a download fetches the files in an order tests can name.
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) paths.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(paths.begin(), paths.end());
    listing["siblings"] = nlohmann::json::array();
    for (const auto& path : paths) listing["siblings"].push_back({{"rfilename", path}});
    return status(200, listing.dump(), "application/json");
}

LoopbackHttp::Reply FakeHub::file(const std::string& requestPath, const std::string& id, const std::string& path) {
    Mode mode = Mode::normal;
    std::string etag;
    {
        std::lock_guard lock(mutex_);
        // Modes do not apply to storage addresses; otherwise the target of a redirect would
        // redirect again without end.
        if (auto it = modes_.find(path); it != modes_.end() && requestPath.rfind("/storage/", 0) != 0) mode = it->second;
        if (auto it = etags_.find(path); it != etags_.end()) etag = it->second;
    }
    const fs::path file = root_ / id / path;
    // A file absent from the tree gives 404 whatever its mode, so even a hang needs a real file.
    if (!fs::is_regular_file(file)) return status(404);
    switch (mode) {
        case Mode::hang: return LoopbackHttp::hang();
        case Mode::serverError: return status(500);
        case Mode::missing: return status(404);
        case Mode::redirect: {
            LoopbackHttp::Reply reply = status(302);
            reply.headers = {{"Location", "http://localhost:" + std::to_string(server_.port()) + "/storage/" + id + "/" + path},
                             {"X-Linked-Etag", "\"" + etag + "\""}};
            return reply;
        }
        default: break;
    }
    LoopbackHttp::Reply reply = status(200, readFile(file), "application/octet-stream");
    if (!etag.empty()) reply.headers.emplace_back("ETag", "\"" + etag + "\"");
    if (mode == Mode::cutHalfway) reply.cutAfter = reply.body.size() / 2;
    if (mode == Mode::wrongSize) reply.headers.emplace_back("X-Linked-Size", std::to_string(reply.body.size() + 1));
    return reply;
}

void FakeHub::setListing(const std::string& repoId, std::string body) {
    std::lock_guard lock(mutex_);
    if (body.empty()) listings_.erase(repoId);
    else listings_[repoId] = std::move(body);
}

// Keyed by the path inside the repository, so the mode applies to that path in whichever
// repository is asked for.
void FakeHub::setMode(const std::string& filePath, Mode mode) {
    std::lock_guard lock(mutex_);
    modes_[filePath] = mode;
}

void FakeHub::setEtag(const std::string& filePath, std::string etag) {
    std::lock_guard lock(mutex_);
    etags_[filePath] = std::move(etag);
}

void FakeHub::setCommit(std::string commit) {
    std::lock_guard lock(mutex_);
    commit_ = std::move(commit);
}

std::vector<FakeHub::Seen> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Counts first requests for files; listings and followed redirects are left out, so a redirected
// download counts once.
std::size_t FakeHub::fileRequests() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.path.find("/resolve/") != std::string::npos;
    return n;
}
