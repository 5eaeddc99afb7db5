/*
 * Turns a recording into text segments, picks the trustworthy ones and has a language model edit
 * the transcript, either through the relay with an invite code or directly at the providers with
 * the user's keys. The choice is made afresh for each transcription and clean-up from the
 * environment and the settings source, so a client holds nothing but the services it was built
 * with. A request is put together in full, bounded by its body's size, sent with cloud::send, and
 * the JSON answer is then checked field by field. Failures the user can act on leave as APIError.
 */
#include "Quillet/API/API.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Quillet/API/Transport.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Prefs/Prefs.h"
#include "Base/UUID.h"
#include "Base/UnicodeText.h"
#include "QuilletCore/TextRules/CleanupPrompt.h"
#include "QuilletCore/TextRules/TextRules.h"
#include "QuilletCore/TextRules/VoiceCheck.h"

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Read once, on first use; set (even to an empty value) means the relay with this code.
const std::optional<std::string>& testInvite() {
    // The static is initialised once, even with several threads arriving together, so a later
    // change of the environment has no effect.
    static const std::optional<std::string> invite = []() -> std::optional<std::string> {
        const char* value = std::getenv("TAVRO_INVITE");
        if (!value) return std::nullopt;
        return std::string(value);
    }();
    return invite;
}

// The environment's invite is looked at first and settles the matter without calling the settings
// reader. Without a reader the answer is hosted.
bool hostedWith(const API::Services& w) {
    return testInvite() || (w.cloudSource ? w.cloudSource() : CloudSource::hosted) == CloudSource::hosted;
}

// Calling an empty std::function would throw, so a client built without a key source gets no key
// here and the caller reports the missing credential.
std::optional<std::string> keyFor(const API::Services& w, const std::string& account) {
    return w.keys ? w.keys(account) : std::nullopt;
}

// The environment's code wins over the stored one even when it is empty, in step with hostedWith.
std::optional<std::string> inviteWith(const API::Services& w) {
    if (testInvite()) return testInvite();
    return keyFor(w, "invite");
}

std::string join(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + std::string(path);
}

// A credential with a control character in it could never be valid, and would break the header it
// travels in. `what` names it for the user: "API key" or "invite code".
const std::string& checkedCredential(const std::string& credential, std::string_view label, std::string_view what) {
    // The parameter is unsigned because a plain char may be signed: bytes of 0x80 and above would
    // then be negative, pass for less than 0x20 and be refused as control characters.
    if (std::any_of(credential.begin(), credential.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        throw APIError(std::string(label) + " rejected the " + std::string(what) + ". Check it in Settings.", false);
    return credential;
}

std::chrono::milliseconds timeoutWith(const API::Services& w, std::chrono::milliseconds real) {
    return w.timeout.value_or(real);
}

// The idle time-out and the bound on the whole exchange: the answer's time, and the upload's at a slow
// uplink (512 kbit/s), so a long recording still goes through where a trickling answer does not.
void bound(http::Request& request, const API::Services& w, std::chrono::milliseconds answer) {
    // Call this only once the body is in place, as its size sets the limit. A body of 1,048,576
    // bytes at 65,536 bytes a second adds 16,000 ms, so a 60 s answer time gives a limit of 76 s,
    // while the idle time-out stays at 60 s. A time-out set in the services replaces both values.
    request.timeout = timeoutWith(w, answer);
    const auto upload = std::chrono::milliseconds(request.body.size() * 1000 / (64 * 1024));
    request.limit = timeoutWith(w, answer + upload);
}

std::string readRecording(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The stream may fail without setting errno, and an error code of 0 would read as success,
    // hence the fallback to ENOENT.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "Couldn't read the recording");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Couldn't read the recording");
    return bytes.str();
}

// Cuts by grapheme, not by byte or UTF-16 unit, so an accented letter or a joined emoji is never
// split at the limit.
std::string hintText(const std::vector<std::string>& hints) {
    std::string joined;
    for (std::size_t i = 0; i < hints.size(); ++i) {
        if (i) joined += ", ";
        joined += hints[i];
    }
    const icu::UnicodeString wide = text::toUtf16(joined);
    int32_t end = 0;
    std::size_t count = 0;
    text::forEachGrapheme(wide, [&](int32_t, int32_t stop) {
        // `end` stops moving after the 600th grapheme while `count` runs on. With 601 graphemes,
        // `end` marks the close of the 600th and the text is cut there; with exactly 600 the whole
        // text is returned.
        if (++count <= 600) end = stop;
    });
    if (count <= 600) return text::toUtf8(wide);
    return text::toUtf8(icu::UnicodeString(wide, 0, end));
}

// A missing list, or an entry that is no object, rejects the whole answer, but an empty list is
// valid and gives no segments. Within an entry a missing or mistyped field just keeps its default:
// empty text, or a logprob of 0, which accept() counts as confident.
std::vector<API::Segment> segmentsOf(const json& answer, std::string_view label) {
    const auto list = answer.find("segments");
    if (list == answer.end() || !list->is_array() ||
        !std::all_of(list->begin(), list->end(), [](const json& s) { return s.is_object(); }))
        throw APIError(std::string(label) + " sent back something unexpected.", false);
    std::vector<API::Segment> segments;
    for (const json& s : *list) {
        API::Segment segment;
        if (const auto t = s.find("text"); t != s.end() && t->is_string()) segment.text = t->get<std::string>();
        if (const auto p = s.find("avg_logprob"); p != s.end() && p->is_number()) segment.logprob = p->get<double>();
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::string cleanedText(const json& answer) {
    const APIError unfinished("Cleanup didn't finish.", false);
    const auto stop = answer.find("stop_reason");
    // Only a finished turn counts. An answer that stopped for another reason, such as reaching
    // max_tokens, would be a transcript with its end missing, so it is refused instead of returned
    // in part.
    if (stop == answer.end() || !stop->is_string() || stop->get<std::string>() != "end_turn") throw unfinished;
    const auto content = answer.find("content");
    if (content == answer.end() || !content->is_array() ||
        !std::all_of(content->begin(), content->end(), [](const json& b) { return b.is_object(); }))
        throw unfinished;
    std::string text;
    for (const json& block : *content) {
        const auto type = block.find("type");
        const auto value = block.find("text");
        // Blocks of other types are skipped, and the text blocks are joined in order with nothing
        // between them. No text block at all gives an empty result, not an error.
        if (type != block.end() && type->is_string() && type->get<std::string>() == "text" && value != block.end() &&
            value->is_string())
            text += value->get<std::string>();
    }
    return text::trim(text, text::TrimSet::whitespaceAndNewlines);
}

// The clean-up request with the user's own key. Its answer is returned unread, and cleanup()
// passes it to cleanedText just like the relay's.
json direct(const API::Services& w, std::string_view raw, const std::string& system, std::chrono::milliseconds timeout,
            std::stop_token stop) {
    const auto key = keyFor(w, "anthropic");
    if (!key) throw APIError("Add your Anthropic key in Settings.", false);
    http::Request request;
    request.url = join(w.endpoints.cleanup, "v1/messages");
    request.headers = {{"x-api-key", checkedCredential(*key, cloud::cleanupLabel, "API key")},
                       {"anthropic-version", "2023-06-01"},
                       {"Content-Type", "application/json"}};
    const json body = {
        {"model", "claude-haiku-5-5"},
        {"max_tokens", 16000},
        {"thinking", {{"type", "disabled"}}},
        {"output_config", {{"effort", "low"}}},
        {"system", system},
        {"messages", json::array({{{"role", "user"}, {"content", CleanupPrompt::message(raw)}}})},
    };
    request.body = body.dump();
    bound(request, w, timeout);
    return cloud::send(request, cloud::cleanupLabel, stop);
}

}  // namespace

CloudEndpoints CloudEndpoints::defaults() { return {QUILLET_RELAY_BASE, QUILLET_SPEECH_BASE, QUILLET_CLEANUP_BASE}; }

// Both lambdas look up their value when called, so a key or setting changed while the program runs
// applies from the next request without a new client.
API::Services API::Services::program() {
    return {
        .endpoints = CloudEndpoints::defaults(),
        .keys = [](const std::string& account) { return Keychain::get(account); },
        // Off the main thread: an unchosen source asks the keyring here, whether or not the window's read has
        // answered yet.
        .cloudSource = [] { return Prefs::cloudSourceOf(PrefsSnapshot::current()); },
    };
}

API::Client::Client(Services services) : services_(std::move(services)) {
    // Checked once here, before any request can carry a credential to one of these hosts. The
    // endpoints don't change afterwards.
    for (const std::string* base : {&services_.endpoints.relay, &services_.endpoints.speech, &services_.endpoints.cleanup})
        if (!http::isAllowedUrl(*base))
            throw std::invalid_argument("cloud base must be https, or http to a loopback host: " + *base);
}

const std::shared_ptr<const API::Client>& API::shared() {
    // Never destroyed: a worker still sending at exit must find it.
    static const auto* client = new std::shared_ptr<const Client>(std::make_shared<const Client>(Services::program()));
    return *client;
}

bool API::Client::hosted() const { return hostedWith(services_); }
bool API::inviteFromEnvironment() { return testInvite().has_value(); }

// Says only that a code exists: it can be true while requests go to the providers directly.
bool API::Client::hasInvite() const { return inviteWith(services_).has_value(); }

std::chrono::milliseconds API::cleanupTimeout(int words) {
    // Negative counts are treated as 0, so the result lies between 4 and 30 s. 200 words give 200
    // / 40 + 4 = 9 s, and the ceiling is reached at 1040 words. Adding 0.5 rounds to the nearest
    // millisecond.
    const double seconds = std::min(std::max(words, 0) / 40.0 + 4.0, 30.0);
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

std::vector<API::Segment> API::Client::segments(const std::filesystem::path& file,
                                                const std::optional<std::string>& language,
                                                const std::vector<std::string>& hints, std::stop_token stop) const {
    const Services& w = services_;
    http::Request request;
    // The relay takes the bare audio as its body, so language and hints travel in the query,
    // percent-encoded. Language "en" with one hint "Ada" gives "?language=en&prompt=Ada"; with
    // neither, the question mark is left out too.
    if (hostedWith(w)) {
        const auto invite = inviteWith(w);
        if (!invite) throw APIError("Add your invite code in Settings.", false);
        std::string query;
        if (language) query += "language=" + http::percentEncode(*language);
        if (!hints.empty()) query += (query.empty() ? "" : "&") + std::string("prompt=") + http::percentEncode(hintText(hints));
        request.url = join(w.endpoints.relay, "v1/transcribe") + (query.empty() ? "" : "?" + query);
        request.headers = {{"Authorization", "Bearer " + checkedCredential(*invite, cloud::relayLabel, "invite code")},
                           {"Content-Type", "audio/mp4"}};
        request.body = readRecording(file);
        bound(request, w, 60s);
        return segmentsOf(cloud::send(request, cloud::relayLabel, stop), cloud::relayLabel);
    }

    const auto key = keyFor(w, "groq");
    if (!key) throw APIError("Add your Groq key in Settings.", false);
    // Random for each request, so that the audio bytes practically cannot contain the delimiter
    // and end a part early.
    const std::string boundary = "quillet-" + UUID::random().uuidString();
    std::string body;
    auto field = [&](std::string_view name, std::string_view value) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
        body += std::string(value) + "\r\n";
    };
    field("model", "whisper-large-v3-turbo");
    // The verbose format is the one that carries the segments with their avg_logprob, which
    // segmentsOf and accept() rely on.
    field("response_format", "verbose_json");
    field("temperature", "0");
    if (language) field("language", *language);
    if (!hints.empty()) field("prompt", hintText(hints));
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n";
    body += "Content-Type: audio/mp4\r\n\r\n";
    body += readRecording(file);
    // The line break before the closing delimiter belongs to the delimiter, not to the audio.
    body += "\r\n--" + boundary + "--\r\n";

    request.url = join(w.endpoints.speech, "openai/v1/audio/transcriptions");
    request.headers = {{"Authorization", "Bearer " + checkedCredential(*key, cloud::speechLabel, "API key")},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    // The body has to be moved in before bound() measures it.
    request.body = std::move(body);
    bound(request, w, 60s);
    return segmentsOf(cloud::send(request, cloud::speechLabel, stop), cloud::speechLabel);
}

std::string API::accept(const std::vector<Segment>& segments, const std::vector<std::string>& hints) {
    std::string joined;
    double sum = 0;
    std::size_t kept = 0;
    for (const Segment& s : segments) {
        // Written as a negated "greater than" so that a NaN is dropped as well.
        if (!(s.logprob > -1.2)) continue;
        joined += s.text;
        sum += s.logprob;
        ++kept;
    }
    if (kept == 0) return "";
    std::string result = text::trim(joined, text::TrimSet::whitespaceAndNewlines);
    // The echo test is applied only when the kept segments are unsure on average. Logprobs of
    // -0.2, -0.9 and -1.5 lose the last one and average -0.55, so the text is compared with the
    // hints; at -0.2 and -0.6 the average is -0.4 and it is returned even if it matches them.
    if (sum / static_cast<double>(kept) < -0.5 && VoiceCheck::isHintEcho(result, hints)) return "";
    return result;
}

std::string API::Client::cleanup(std::string_view raw, CleanupLevel level, Tone style,
                                 const std::vector<std::string>& words, std::stop_token stop) const {
    const Services& w = services_;
    const std::string system = CleanupPrompt::system(level, style, words);
    const auto timeout = cleanupTimeout(TextRules::wordCount(raw));
    // Both routes share the system prompt and the base time-out. The direct one wraps the
    // transcript with CleanupPrompt::message, whereas the relay gets it raw in a field of its own.
    if (!hostedWith(w)) return cleanedText(direct(w, raw, system, timeout, stop));

    const auto invite = inviteWith(w);
    if (!invite) throw APIError("Add your invite code in Settings.", false);
    http::Request request;
    request.url = join(w.endpoints.relay, "v1/cleanup");
    request.headers = {{"Authorization", "Bearer " + checkedCredential(*invite, cloud::relayLabel, "invite code")},
                       {"Content-Type", "application/json"}};
    request.body = json{{"system", system}, {"transcript", std::string(raw)}}.dump();
    bound(request, w, timeout + 2s);
    return cleanedText(cloud::send(request, cloud::relayLabel, stop));
}

// Tests the code it is given, not the stored or environment one, and goes to the relay whatever
// the cloud source is. The request has no body, so no upload time is added to the 15 s. A refused
// code surfaces as the APIError thrown by cloud::send.
std::string API::Client::checkInvite(const std::string& code, std::stop_token stop) const {
    const Services& w = services_;
    http::Request request;
    request.url = join(w.endpoints.relay, "v1/check");
    request.headers = {{"Authorization", "Bearer " + checkedCredential(code, cloud::relayLabel, "invite code")}};
    bound(request, w, 15s);
    const json answer = cloud::send(request, cloud::relayLabel, stop);
    const auto name = answer.find("name");
    return name != answer.end() && name->is_string() ? name->get<std::string>() : "there";
}
