/*
 * Builds the bundle of services the pages read, with the adapters that put the controller and the
 * speech model behind the small interfaces pages see. The constructor fills in defaults that
 * dictate nothing and load no model; real() starts from those, swaps in facades over the shared
 * objects and adds what the desktop needs. Each facade watches its target without owning it,
 * forwards its signals, and answers with idle, empty or false values once the target is gone. The
 * permission callbacks made in real() work on the same shortcut listener as the facade, so what
 * one starts the other reports.
 */
#include "Quillet/Hub/HubServices.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include "Quillet/API/API.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/DesktopLaunch.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Prefs/LoginItem.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/AppIcons.h"
#include "Quillet/Primitives/HeroCard.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Store/Store.h"
#include "Quillet/WhisperStatus/WhisperStatus.h"

namespace {

// The compositor's configuration lines for the shortcuts in force, one per line.
QString compositorLinesText(const Hotkey& hotkey) {
    // The running executable's own path goes into the lines, so they change if the program is
    // moved. Each line ends in a newline, the last one too.
    QString text;
    for (const std::string& line :
         Hotkey::compositorLines(hotkey.shortcuts(), QCoreApplication::applicationFilePath().toStdString()))
        text += QString::fromStdString(line) + QLatin1Char('\n');
    return text;
}

class ControllerFacade final : public DictationFacade {
public:
    // Signals are connected to signals, so views listen to the facade alone. Qt drops both
    // connections when either end is destroyed.
    explicit ControllerFacade(Dictation& dictation) : dictation_(&dictation) {
        connect(&dictation, &Dictation::phaseChanged, this, &DictationFacade::phaseChanged);
        connect(&dictation.hotkey(), &Hotkey::boundKeysChanged, this, &DictationFacade::boundKeysChanged);
    }
    // The controller may be destroyed first at exit; a view still holding the facade then sees idle.
    PillPhase phase() const override { return dictation_ ? dictation_->phase() : PillPhase::idle(); }
    void show(ToastKind kind, const std::string& message, std::optional<std::string> retryID) override {
        if (dictation_) dictation_->show(kind, message, std::move(retryID));
    }
    void retry(const Transcript& transcript) override {
        if (dictation_) dictation_->retry(transcript);
    }
    void setHotkeyPaused(bool paused) override {
        if (dictation_) dictation_->hotkey().setPaused(paused);
    }
    bool tapKeys(std::function<void(const keys::KeyInput&)> tap) override {
        return dictation_ && dictation_->hotkey().setKeyTap(std::move(tap));
    }
    // The answer is canGrab() inverted. Without a controller nothing can be asked, and the
    // shortcut counts as free.
    bool shortcutTaken(const Shortcut& shortcut) override {
        return dictation_ && !dictation_->hotkey().canGrab(shortcut);
    }
    QString compositorLines() const override {
        // Both tests are needed: the listener must really be fed by commands, and the desktop must
        // be one whose configuration takes such lines. With gnomeCustom, for example, the second
        // test fails and the text is empty.
        if (!dictation_ || dictation_->hotkey().source() != Hotkey::Source::commands ||
            dictation_->hotkey().desktop() != platform::DesktopChoice::Shortcuts::commands)
            return {};
        return compositorLinesText(dictation_->hotkey());
    }
    QStringList boundKeys(keys::ShortcutAction action) const override {
        QStringList caps;
        if (!dictation_) return caps;
        const Hotkey& hotkey = dictation_->hotkey();
        // Keys already bound win; until there are some, the keys asked for stand in. If bound is
        // empty and the asked text names Ctrl and Space, the caps come from the asked text. An
        // empty list makes keysShown() fall back to the chord in Settings.
        const QString bound = hotkey.boundKeys(action);
        for (const std::string& cap : keys::boundCaps((bound.isEmpty() ? hotkey.askedKeys(action) : bound).toStdString()))
            caps << QString::fromStdString(cap);
        return caps;
    }

    QString shortcutsProblem() const override {
        if (!dictation_) return {};
        const Hotkey& hotkey = dictation_->hotkey();
        // The listener's own explanation is used when the desktop has given no keys. A pending
        // confirmation counts as a problem only when the source is the portal; from another source
        // it yields an empty text, and Home goes on showing keys.
        if (hotkey.needs() == Hotkey::Needs::desktopKeys) return hotkey.shortcutsProblem();
        if (hotkey.source() == Hotkey::Source::portal && hotkey.needs() == Hotkey::Needs::confirmation)
            return QCoreApplication::translate("HubServices", "The desktop hasn't bound the shortcuts yet");
        return {};
    }

private:
    QPointer<Dictation> dictation_;
};

// Until the program hands over its controller: nothing is dictated, so nothing to show or retry.
class InertDictation final : public DictationFacade {
public:
    PillPhase phase() const override { return PillPhase::idle(); }
    void show(ToastKind, const std::string&, std::optional<std::string>) override {}
    void retry(const Transcript&) override {}
    void setHotkeyPaused(bool) override {}
};

class WhisperStatusFacade final : public ModelStatus {
public:
    explicit WhisperStatusFacade(WhisperStatus& status) : status_(&status) {
        connect(&status, &WhisperStatus::changed, this, &ModelStatus::changed);
    }
    std::optional<double> progress() const override { return status_ ? status_->progress() : std::nullopt; }
    bool loading() const override { return status_ && status_->loading(); }
    bool preparing() const override { return status_ && status_->preparing(); }
    PreparedPlace preparedPlace() const override {
        // Translates the model's enum into the interface's own, one value at a time, so neither
        // depends on the other's numbering. A destroyed status is treated as modelFolder, the same
        // answer as the interface's default.
        switch (status_ ? status_->preparedPlace() : WhisperStatus::PreparedPlace::modelFolder) {
            case WhisperStatus::PreparedPlace::cacheFolder: return PreparedPlace::cacheFolder;
            case WhisperStatus::PreparedPlace::nowhere: return PreparedPlace::nowhere;
            case WhisperStatus::PreparedPlace::modelFolder: break;
        }
        return PreparedPlace::modelFolder;
    }
    bool ready() const override { return status_ && status_->ready(); }
    bool downloaded() const override { return status_ && status_->downloaded(); }
    std::optional<std::string> problem() const override { return status_ ? status_->problem() : std::nullopt; }
    void prepare() override {
        if (status_) status_->prepare();
    }

private:
    QPointer<WhisperStatus> status_;
};

// A model that is never ready and never downloads: tests and renders must not start a download.
class IdleModelStatus final : public ModelStatus {
public:
    std::optional<double> progress() const override { return std::nullopt; }
    bool loading() const override { return false; }
    bool ready() const override { return false; }
    bool downloaded() const override { return false; }
    std::optional<std::string> problem() const override { return std::nullopt; }
    void prepare() override {}
};

}  // namespace

std::shared_ptr<DictationFacade> DictationFacade::adapting(Dictation& dictation) {
    return std::make_shared<ControllerFacade>(dictation);
}

// Defined here because the header only forward-declares WhisperStatus. It needs no status object,
// so the idle model reports the size as well, without starting a download.
std::optional<std::uint64_t> ModelStatus::downloadBytes() const { return WhisperStatus::downloadBytes(); }

std::shared_ptr<ModelStatus> ModelStatus::adapting(WhisperStatus& status) {
    return std::make_shared<WhisperStatusFacade>(status);
}

QStringList HubServices::keysShown(keys::ShortcutAction action) const {
    using A = keys::ShortcutAction;
    // The first source that applies wins: the desktop's custom shortcuts, then the bound keys,
    // then the chord in Settings. Custom shortcuts answer even when their list is empty, with no
    // fallback. Push to talk skips them, as they cannot hold a key, and goes on to the two later
    // sources.
    if (customShortcuts && action != A::pushToTalk) return customShortcuts->keysOf(action);
    if (QStringList bound = dictation->boundKeys(action); !bound.isEmpty()) return bound;
    // An action other than these three gets a default Shortcut, so its caps are whatever labels
    // that has. With pasteLast and no bound keys, for example, the caps are the labels of
    // prefs.pasteLast().
    const Shortcut chord = action == A::pushToTalk  ? prefs.ptt()
                           : action == A::handsFree ? prefs.handsFree()
                           : action == A::pasteLast ? prefs.pasteLast()
                                                    : Shortcut();
    QStringList caps;
    for (const std::string& label : chord.labels()) caps << QString::fromStdString(label);
    return caps;
}

HubServices HubServices::real(WaylandPaster* wayland) {
    HubServices services(Prefs::shared(), Store::shared());
    services.dictation = DictationFacade::adapting(Dictation::shared());
    services.modelStatus = ModelStatus::adapting(WhisperStatus::shared());
    QPointer<Dictation> dictation(&Dictation::shared());
    services.waylandPaster = wayland;
    // On Wayland the desktop reports the shortcuts: the keyboard row says what it still needs for them.
    Hotkey& hotkey = dictation->hotkey();
    // This must come before the callbacks below: they capture copies of this shared pointer, and
    // would hold null if it were set after them.
    if (hotkey.desktop() == platform::DesktopChoice::Shortcuts::gnomeCustom)
        services.customShortcuts =
            CustomShortcuts::gnome(Prefs::shared(), QCoreApplication::applicationFilePath().toStdString());
    // Stays empty without a Wayland paster, and is handed to the probe that way.
    std::function<PermissionProbe::Access()> waylandShortcuts;
    if (wayland)
        waylandShortcuts = [hotkey = &hotkey, custom = services.customShortcuts]() -> PermissionProbe::Access {
            // The controller lives as long as the program; its needs are read atomically.
            if (hotkey->source() == Hotkey::Source::none)
                return {false, PermissionProbe::tr("The shortcuts need the session bus, which didn't answer."), {}};
            // Custom shortcuts answer for themselves, so the switch is not reached with them. The
            // missing source is tested first because it outranks both.
            if (custom) return custom->access();
            // Where something is missing, the last text names the step that the request callback
            // below takes for the same need: "Ask again" and "Try again" lead to askAgain(), "Copy
            // the lines" to the clipboard. Change the two together.
            switch (hotkey->needs()) {
            case Hotkey::Needs::nothing: return {true, {}, {}};
            case Hotkey::Needs::confirmation:
                return {false, PermissionProbe::tr("Confirm the shortcuts in your desktop's dialog."),
                        PermissionProbe::tr("Ask again")};
            case Hotkey::Needs::compositorLines:
                return {false,
                        PermissionProbe::tr("Add the lines from Settings to your compositor's configuration, then "
                                            "press a shortcut."),
                        PermissionProbe::tr("Copy the lines")};
            case Hotkey::Needs::desktopKeys:
                return {false,
                        PermissionProbe::tr("%1. Give the shortcuts keys in System Settings, Shortcuts, or try again.")
                            .arg(hotkey->shortcutsProblem()),
                        PermissionProbe::tr("Try again")};
            }
            // Reached only if needs() holds a value outside the cases above, each of which
            // returns.
            return {};
        };
    services.permissions = PermissionProbe::desktop(
        [dictation] { return dictation && dictation->hotkey().listening(); },
        [dictation, custom = services.customShortcuts] {
            if (!dictation) return;
            Hotkey& hotkey = dictation->hotkey();
            // One step per call, in this order. A stopped listener is only started, and its needs
            // are looked at on the next call. With compositorLines needed, for example, the first
            // call starts the listener and the second copies the lines. When nothing is needed and
            // there are no custom shortcuts, a call on a running listener does nothing.
            if (!hotkey.listening()) hotkey.start();
            else if (custom) custom->add();
            else if (hotkey.needs() == Hotkey::Needs::confirmation || hotkey.needs() == Hotkey::Needs::desktopKeys)
                hotkey.askAgain();
            else if (hotkey.needs() == Hotkey::Needs::compositorLines)
                QGuiApplication::clipboard()->setText(compositorLinesText(hotkey));
        },
        std::move(waylandShortcuts));
    // The callbacks capture the listener and the shared pointers but not `services`, a local that
    // may be moved on return, which would leave a reference to it dangling.
    return services;
}

// Most members are lambdas, so the sound server, keyring and clock are asked when a page calls
// them, not while the bundle is built. The time zone is the exception: it is read once here, and a
// later change of the system's zone does not reach the bundle. The probe gets two empty callbacks,
// as there is no listener yet. The Wayland paster and the custom shortcuts stay null until real()
// sets them.
HubServices::HubServices(Prefs& prefs, Store& store)
    : prefs(prefs),
      store(store),
      dictation(std::make_shared<InertDictation>()),
      makeRecorder([]() -> std::unique_ptr<IRecorder> { return std::make_unique<Recorder>(); }),
      microphones([] { return Recorder::devices(); }),
      modelStatus(std::make_shared<IdleModelStatus>()),
      cleanupProblem([] { return OnDevice::cleanupProblem(); }),
      checkInvite([](const std::string& code, std::stop_token stop) { return API::checkInvite(code, stop); }),
      keychainGet([](const std::string& account) { return Keychain::get(account); }),
      keychainSet([](const std::string& account, const std::string& value) { return Keychain::set(account, value); }),
      inviteFromEnvironment([] { return API::inviteFromEnvironment(); }),
      permissions(PermissionProbe::desktop({}, {})),
      loginItem(std::make_shared<LoginItem>()),
      openUrl([](const QUrl& url) { return openWithDesktop(url); }),
      appIcon([](const std::optional<QString>& bundleID) { return AppIcons::icon(bundleID); }),
      userFullName([] { return HeroCard::userFullName(); }),
      now([] { return QDateTime::currentDateTimeUtc(); }),
      timeZone(QTimeZone::systemTimeZone()) {}
