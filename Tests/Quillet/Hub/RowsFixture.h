#pragma once
// What the rows' tests share: a scratch settings file and history database, the services bundle over
// them, and a dictation facade that records what the rows ask of the shortcut listener.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Keys/KeyInput.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Support/TempFolder.h"

namespace rows {

// Stands in for the controller: pauses are recorded, the key tap is kept for the test to feed, and a
// chord listed in `taken` is held by another program.
class FakeDictation : public DictationFacade {
public:
    PillPhase phase() const override { return PillPhase::idle(); }
    void show(ToastKind, const std::string&, std::optional<std::string>) override {}
    void retry(const Transcript&) override {}
    void setHotkeyPaused(bool p) override { pauses.push_back(p), paused = p; }
    bool tapKeys(std::function<void(const keys::KeyInput&)> t) override {
        tap = std::move(t);
        return listenerRuns;
    }
    bool shortcutTaken(const Shortcut& s) override {
        for (const auto& t : taken)
            if (t.mods == s.mods && t.key == s.key) return true;
        return false;
    }

    bool paused = false;
    std::vector<bool> pauses;
    bool listenerRuns = false;
    std::function<void(const keys::KeyInput&)> tap;
    std::vector<Shortcut> taken;
};

class RowsTest : public ::testing::Test {
protected:
    RowsTest()
        : prefs(QString::fromStdString((folder / "Quillet.conf").string())),
          store(folder / "data.sqlite"),
          services(prefs, store) {
        services.dictation = dictation;
        // The keyring is held by the functions too: a row's read runs on a worker and may still run once
        // the test has ended.
        services.keychainGet = [held = held_](const std::string& account) -> std::optional<std::string> {
            auto it = held->items.find(account);
            if (it == held->items.end()) return std::nullopt;
            return it->second;
        };
        services.keychainSet = [held = held_](const std::string& account, const std::string& value) {
            std::string v = value;
            while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
            while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(v.begin());
            if (v.empty()) held->items.erase(account);
            else held->items[account] = v;
            held->writes.push_back(account);
            return true;
        };
        services.openUrl = [this](const QUrl& url) {
            opened.push_back(url);
            return true;
        };
    }

    TempFolder folder;
    Prefs prefs;
    Store store;
    HubServices services;
    std::shared_ptr<FakeDictation> dictation = std::make_shared<FakeDictation>();
    struct Keyring {
        std::map<std::string, std::string> items;
        std::vector<std::string> writes;
    };
    std::shared_ptr<Keyring> held_ = std::make_shared<Keyring>();
    std::map<std::string, std::string>& keyring = held_->items;  // touched only on the worker thread, while the test waits
    std::vector<std::string>& keyringWrites = held_->writes;
    std::vector<QUrl> opened;
};

}  // namespace rows
