#pragma once
// What the main window's tests share: a scratch data folder with a real settings file and a real SQLite
// store, the services bundle over them, and a fake dictation controller that records what the pages ask.
//
//   HubFixture hub;                                   // onboarded, clock at 2026-03-04 14:36 UTC
//   hub.dictation->phaseValue = PillPhase::recording(); emit hub.dictation->phaseChanged();
//   HomePage page(hub.services);

#include <map>

#include <QDateTime>
#include <QTimeZone>

#include <memory>
#include <string>
#include <vector>

#include "Quillet/Hub/HubServices.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Support/TempFolder.h"

namespace HubTest {

class FakeDictation : public DictationFacade {
public:
    struct Shown {
        ToastKind kind;
        std::string message;
        std::optional<std::string> retryID;
    };

    PillPhase phaseValue = PillPhase::idle();
    std::vector<Shown> shown;
    std::vector<std::string> retried;  // transcript ids
    std::vector<bool> pauses;

    PillPhase phase() const override { return phaseValue; }
    void show(ToastKind kind, const std::string& message, std::optional<std::string> retryID) override {
        shown.push_back({kind, message, std::move(retryID)});
    }
    void retry(const Transcript& transcript) override { retried.push_back(transcript.id); }
    void setHotkeyPaused(bool paused) override { pauses.push_back(paused); }
    QStringList boundKeys(keys::ShortcutAction action) const override {
        const auto it = bound.find(action);
        return it == bound.end() ? QStringList{} : it->second;
    }

    QString shortcutsProblem() const override { return problem; }
    QString problem;
    void setProblem(QString why) {
        problem = std::move(why);
        emit boundKeysChanged();
    }

    // What the desktop bound, as its portal or KDE's service would report it.
    std::map<keys::ShortcutAction, QStringList> bound;
    void setBound(keys::ShortcutAction action, QStringList caps) {
        bound[action] = std::move(caps);
        emit boundKeysChanged();
    }

    void setPhase(PillPhase phase) {
        phaseValue = std::move(phase);
        emit phaseChanged();
    }
};

// A scratch folder holding Quillet.conf and data.sqlite, with the bundle over them.
struct HubFixture {
    TempFolder folder;
    Prefs prefs{QString::fromStdString((folder / "Quillet.conf").string())};
    Store store{folder / "data.sqlite"};
    std::shared_ptr<FakeDictation> dictation = std::make_shared<FakeDictation>();
    HubServices services{prefs, store};
    QDateTime clock{QDate(2026, 3, 4), QTime(14, 36), QTimeZone::utc()};

    explicit HubFixture(bool onboarded = true) {
        prefs.setOnboarded(onboarded);
        useFakes(services);
    }

    // The fixture's fakes and clock in another bundle (one over a store of its own, say).
    void useFakes(HubServices& services) {
        services.dictation = dictation;
        services.timeZone = QTimeZone::utc();
        services.now = [this] { return clock; };
        services.userFullName = [] { return QStringLiteral("Sam Rivers"); };
        services.appIcon = [](const std::optional<QString>&) { return std::optional<QIcon>(); };
        services.openUrl = [](const QUrl&) { return false; };
        services.microphones = [] { return std::vector<audio::Source>{}; };
        services.cleanupProblem = [] { return std::optional<std::string>(); };
        services.keychainGet = [](const std::string&) { return std::optional<std::string>(); };
        services.keychainSet = [](const std::string&, const std::string&) { return false; };
    }
};

}  // namespace HubTest

#include <QDir>
#include <QImage>
#include <QCoreApplication>
#include <QList>
#include <QWidget>

#include "Quillet/Primitives/SelectCard.h"

namespace HubTest {

// Where render tests keep their pictures: $QUILLET_RENDER_DIR when set (to look at them), else `scratch`.
inline QString renderFolder(const TempFolder& scratch) {
    const QString dir = qEnvironmentVariable("QUILLET_RENDER_DIR");
    if (dir.isEmpty()) return QString::fromStdString(scratch.path().string());
    QDir().mkpath(dir);
    return dir;
}

// The cards of the group named `group` inside `parent`, in the order they show; none when it has no such group.
inline QList<SelectCard*> cards(const QObject& parent, const QString& group) {
    const QWidget* box = parent.findChild<QWidget*>(group);
    return box ? box->findChildren<SelectCard*>(Qt::FindDirectChildrenOnly) : QList<SelectCard*>{};
}

// The widget of type T named `name` inside `parent` once the views replaced (which wait for their
// deletion) are gone. Empty `name`: any of the type.
template <class T>
T* current(const QObject& parent, const QString& name = {}) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return parent.findChild<T*>(name);
}

}  // namespace HubTest
