#pragma once
// What the privacy, cloud and settings tests share: a model status the test drives, a keyring held in
// memory, the cloud client pointed at a loopback relay, and the Settings page shown over them.

#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <string>

#include <QTest>

#include "HubTestSupport.h"
#include "Quillet/API/API.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/SettingsPage.h"
#include "Support/EventLoop.h"
#include "Support/LoopbackCloud.h"
#include "Support/LoopbackHttp.h"

// Failures print texts as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace HubTest {

class FakeModelStatus : public ModelStatus {
public:
    std::optional<double> progressValue;
    bool loadingValue = false;
    bool preparingValue = false;
    ModelStatus::PreparedPlace preparedPlaceValue = ModelStatus::PreparedPlace::modelFolder;
    bool readyValue = false;
    bool downloadedValue = false;
    std::optional<std::string> problemValue;
    int prepared = 0;

    std::optional<double> progress() const override { return progressValue; }
    bool loading() const override { return loadingValue; }
    bool preparing() const override { return preparingValue; }
    ModelStatus::PreparedPlace preparedPlace() const override { return preparedPlaceValue; }
    bool ready() const override { return readyValue; }
    bool downloaded() const override { return downloadedValue; }
    std::optional<std::string> problem() const override { return problemValue; }
    void prepare() override { ++prepared; }

    void publish() { emit changed(); }
};

// The keyring of the bundle, in memory: what was stored, trimmed as the real one trims. The items are held
// apart from the fixture, by the functions too: a page's read runs on a worker and may still run once the
// test (and its fixture) has ended.
struct MemoryKeyring {
    std::shared_ptr<std::map<std::string, std::string>> held = std::make_shared<std::map<std::string, std::string>>();
    std::map<std::string, std::string>& items = *held;

    void install(HubServices& services) {
        services.keychainGet = [held = held](const std::string& account) -> std::optional<std::string> {
            const auto found = held->find(account);
            if (found == held->end()) return std::nullopt;
            return found->second;
        };
        services.keychainSet = [held = held](const std::string& account, const std::string& value) {
            const auto first = value.find_first_not_of(" \t\r\n");
            if (first == std::string::npos) {
                held->erase(account);
                return true;
            }
            (*held)[account] = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
            return true;
        };
    }
};

// The real cloud client's invite check, against a relay on 127.0.0.1 for as long as this lives.
struct LoopbackRelay {
    LoopbackHttp server;
    HubServices& services;

    explicit LoopbackRelay(HubServices& services) : services(services) {
        pointAt(loopbackEndpoints(server.base()));
    }
    // Points the client at a port where nothing listens.
    void goOffline() {
        pointAt(loopbackEndpoints("http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort())));
    }

private:
    // A check started before keeps the client it was given.
    void pointAt(CloudEndpoints endpoints) {
        auto client = std::make_shared<const API::Client>(API::Services{.endpoints = std::move(endpoints)});
        services.checkInvite = [client](const std::string& code, std::stop_token stop) {
            return client->checkInvite(code, stop);
        };
    }
};

// The bundle of the Settings page's tests: the model status and keyring above, both permissions granted.
struct SettingsFixture : HubFixture {
    std::shared_ptr<FakeModelStatus> model = std::make_shared<FakeModelStatus>();
    MemoryKeyring keyring;

    SettingsFixture() {
        services.modelStatus = model;
        keyring.install(services);
        // Both granted, answered at once: no sound server or display is asked.
        services.permissions = std::make_shared<PermissionProbe>(PermissionProbe::Questions{
            .microphone = [] { return PermissionProbe::Access{true, {}}; },
            .keyboard = [] { return PermissionProbe::Access{true, {}}; },
            .openSoundSettings = [] { return false; },
            .startKeyboard = [] {},
        });
    }
    Prefs reread() const { return Prefs(QString::fromStdString((folder / "Quillet.conf").string())); }
};

struct ShownSettings {
    explicit ShownSettings(HubServices& services) : page(services) {
        page.resize(900, 2200);
        page.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
    }
    SettingsPage page;
};

}  // namespace HubTest
