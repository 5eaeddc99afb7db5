#pragma once
// A model hub on 127.0.0.1 (ephemeral port) serving repositories from a folder tree:
// <root>/<org>/<name>/<files>. Listings and files can be replaced or made to misbehave per path.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/LoopbackHttp.h"
#include "Support/TempFolder.h"

class FakeHub {
public:
    enum class Mode {
        normal,
        hang,           // the answer never starts
        cutHalfway,     // half the body, then the connection closes
        redirect,       // 302 to the same file on "localhost" (another host name) with X-Linked-Etag
        serverError,    // 500
        missing,        // 404, though the listing names it
        wrongSize,      // the whole body, with an X-Linked-Size one byte larger (a mirror's short copy)
    };

    struct Seen {
        std::string path;
        std::optional<std::string> authorization;
        std::string host;
    };

    explicit FakeHub(std::filesystem::path root);

    std::string endpoint() const { return server_.base(); }

    // The listing body served for a repository instead of the one made from the tree (empty: the tree's).
    void setListing(const std::string& repoId, std::string body);
    void setMode(const std::string& filePath, Mode mode);
    // The ETag sent with a file (a 64-hex SHA-256 digest is checked by the client).
    void setEtag(const std::string& filePath, std::string etag);
    void setCommit(std::string commit);

    std::vector<Seen> requests() const;
    std::size_t fileRequests() const;

private:
    LoopbackHttp::Reply answer(const LoopbackHttp::Request& request);
    LoopbackHttp::Reply listing(const std::string& id);
    LoopbackHttp::Reply file(const std::string& requestPath, const std::string& id, const std::string& path);

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
    std::map<std::string, std::string> listings_;
    std::map<std::string, Mode> modes_;
    std::map<std::string, std::string> etags_;
    std::vector<Seen> seen_;
    LoopbackHttp server_;  // last: it stops answering before the rest goes
};

using ScratchDir = TempFolder;
