#include "FakeHub.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

FakeHub::FakeHub(fs::path root) : root_(std::move(root)) {
    server_.Get(R"(/api/models/(.+)/revision/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({req.path, req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                                                       : std::nullopt,
                             req.get_header_value("Host")});
            if (auto it = listings_.find(id); it != listings_.end()) {
                res.set_content(it->second, "application/json");
                return;
            }
        }
        const fs::path folder = root_ / id;
        if (!fs::is_directory(folder)) {
            res.status = 404;
            res.set_content(R"({"error":"Repository not found"})", "application/json");
            return;
        }
        nlohmann::json listing;
        {
            std::lock_guard lock(mutex_);
            listing["sha"] = commit_;
        }
        listing["siblings"] = nlohmann::json::array();
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file())
                listing["siblings"].push_back({{"rfilename", entry.path().lexically_relative(folder).generic_string()}});
        }
        res.set_content(listing.dump(), "application/json");
    });
    server_.Get(R"(/(.+?/.+?)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        serveFile(req, res, req.matches[1], req.matches[3]);
    });
    server_.Get(R"(/storage/(.+?/.+?)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        serveFile(req, res, req.matches[1], req.matches[2]);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeHub: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
}

void FakeHub::serveFile(const httplib::Request& req, httplib::Response& res, const std::string& id,
                        const std::string& path) {
    Mode mode = Mode::normal;
    std::string etag;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.path, req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                                                   : std::nullopt,
                         req.get_header_value("Host")});
        if (auto it = modes_.find(path); it != modes_.end() && req.path.rfind("/storage/", 0) != 0) mode = it->second;
        if (auto it = etags_.find(path); it != etags_.end()) etag = it->second;
    }
    const fs::path file = root_ / id / path;
    if (!fs::is_regular_file(file)) {
        res.status = 404;
        return;
    }
    switch (mode) {
        case Mode::hang: {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; });
            res.status = 503;
            return;
        }
        case Mode::serverError: res.status = 500; return;
        case Mode::redirect: {
            int port = port_;
            res.status = 302;
            res.set_header("Location", "http://localhost:" + std::to_string(port) + "/storage/" + id + "/" + path);
            res.set_header("X-Linked-Etag", "\"" + etag + "\"");
            return;
        }
        default: break;
    }
    auto body = std::make_shared<std::string>(readFile(file));
    if (!etag.empty() && mode != Mode::redirect) res.set_header("ETag", "\"" + etag + "\"");
    if (mode == Mode::cutHalfway) {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(body->data(), body->size() / 2);
                                     return false;
                                 });
        return;
    }
    res.set_content(*body, "application/octet-stream");
}

void FakeHub::setListing(const std::string& repoId, std::string body) {
    std::lock_guard lock(mutex_);
    if (body.empty()) listings_.erase(repoId);
    else listings_[repoId] = std::move(body);
}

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

std::size_t FakeHub::fileRequests() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.path.find("/resolve/") != std::string::npos;
    return n;
}

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quillet-hub-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
