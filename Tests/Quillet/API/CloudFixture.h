#pragma once
// A cloud client on a scripted loopback server, with keys and the cloud source from the test instead
// of the keychain and the settings.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Http/Http.h"
#include "Quillet/API/API.h"
#include "Support/LoopbackCloud.h"
#include "Support/LoopbackHttp.h"
#include "Support/TempFolder.h"

class CloudTest : public testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<LoopbackHttp>();
        usingServer(server->base());
        recording = scratch.write("take.m4a", audio);
    }

    void TearDown() override {
        client.reset();
        server.reset();
    }

    // A client on the loopback server at `base`, every request's time-out replaced when `timeout` is set.
    void usingServer(const std::string& base, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        ASSERT_TRUE(http::isLoopbackUrl(base)) << base;
        client = std::make_unique<API::Client>(API::Services{
            .endpoints = loopbackEndpoints(base),
            .keys = [this](const std::string& account) -> std::optional<std::string> {
                std::lock_guard lock(mutex);
                const auto found = keys.find(account);
                if (found == keys.end()) return std::nullopt;
                return found->second;
            },
            .cloudSource =
                [this] {
                    std::lock_guard lock(mutex);
                    return source;
                },
            .timeout = timeout,
        });
    }

    void setKey(const std::string& account, const std::string& value) {
        std::lock_guard lock(mutex);
        keys[account] = value;
    }
    void setSource(CloudSource value) {
        std::lock_guard lock(mutex);
        source = value;
    }

    LoopbackHttp::Request onlyRequest() {
        const auto seen = server->requests();
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? LoopbackHttp::Request{} : seen.front();
    }

    // Bytes that are no valid text, so nothing may treat them as such.
    const std::string audio = std::string("\0\0\0\x18" "ftypM4A \r\n--\xff\xfe", 18);
    std::unique_ptr<LoopbackHttp> server;
    std::unique_ptr<API::Client> client;
    TempFolder scratch;
    std::filesystem::path recording;

private:
    std::mutex mutex;
    std::map<std::string, std::string> keys;
    CloudSource source = CloudSource::own;
};

// Runs `call` expecting an APIError; returns it.
template <typename Call>
APIError apiErrorOf(Call call) {
    try {
        call();
    } catch (const APIError& e) {
        return e;
    }
    ADD_FAILURE() << "no APIError";
    return APIError("", false);
}
