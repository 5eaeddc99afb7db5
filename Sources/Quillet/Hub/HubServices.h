#pragma once
// Everything the main window, onboarding and their pages use from the rest of the program, in one bundle.
// HubView and OnboardingView take it by reference and hand the same reference on to every page they build;
// a page keeps the reference (the bundle outlives every view) and reads what it needs:
//
//   HomePage::HomePage(HubServices& services, QWidget* parent) : services_(services) ...
//   services_.store.transcripts();  services_.dictation->retry(t);  services_.now();
//
// The program builds one with HubServices::real() (the shared Prefs, Store, Dictation, WhisperStatus...).
// Tests build one on their own Prefs file and Store database and replace only what they fake:
//
//   Prefs prefs(folder / "Quillet.conf");
//   Store store(folder / "data.sqlite");
//   HubServices services(prefs, store);        // real defaults, an inert dictation, the real clock
//   services.dictation = std::make_shared<FakeDictation>();
//   services.now = [] { return QDateTime(QDate(2026, 3, 4), QTime(14, 36), QTimeZone::UTC); };
//
// Members are small interfaces (for what changes and is observed: DictationFacade, ModelStatus) or
// std::function values (for questions and actions). Every member is set to a working value by either
// constructor.
//
// Main thread only, like the views. Members documented as blocking must be called off the main thread.

#include <QDateTime>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Audio/PulseClient.h"
#include "Platform/Keys/KeyInput.h"
#include "Platform/Keys/ShortcutTriggers.h"
#include "QuilletCore/Shortcut/Shortcut.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/DictationPhase/DictationPhase.h"

class Dictation;
class IRecorder;
class Prefs;
class Store;
struct Transcript;

// Declared by their owners' headers (the permission rows and the Open-at-login switch); the bundle only
// carries them.
class PermissionProbe;
class LoginItem;
class WaylandPaster;
class CustomShortcuts;

// The dictation controller as the pages see it: the bar's phase, notices, retrying a failed dictation and
// pausing the global shortcut while a shortcut recorder listens. The real one forwards to Dictation.
class DictationFacade : public QObject {
    Q_OBJECT
public:
    // The real controller's facade.
    static std::shared_ptr<DictationFacade> adapting(Dictation& dictation);

    virtual PillPhase phase() const = 0;
    // Shows a notice in the floating bar (replacing any other), with Retry when retryID names a transcript.
    virtual void show(ToastKind kind, const std::string& message, std::optional<std::string> retryID = std::nullopt) = 0;
    // Runs a failed dictation again and copies the result; does nothing unless idle and the audio is kept.
    virtual void retry(const Transcript& transcript) = 0;
    // While paused the global shortcut listener lets every key through and reports nothing.
    virtual void setHotkeyPaused(bool paused) = 0;
    // While `tap` is set, every key the listener sees is handed to it on the main thread (the shortcut
    // recorder reads the keyboard this way). An empty function removes it. False, tapping nothing, when
    // the listener is not running.
    virtual bool tapKeys(std::function<void(const keys::KeyInput&)> /*tap*/) { return false; }
    // Whether another program already holds the shortcut's key combination (the X server refuses it).
    virtual bool shortcutTaken(const Shortcut& /*shortcut*/) { return false; }
    // Where the shortcuts come from a wlroots compositor's key bindings (Wayland without a shortcuts portal,
    // not GNOME): the lines for its configuration, one per line; empty elsewhere.
    virtual QString compositorLines() const { return {}; }
    // The key caps of what the desktop bound for the action ({"Ctrl", "Alt", "Space"}), where the desktop
    // says (its shortcuts portal, KDE's service), and until its portal has bound them, what it is asked to
    // bind; empty elsewhere, where the keys in Settings are the ones bound. boundKeysChanged follows each
    // change.
    virtual QStringList boundKeys(keys::ShortcutAction /*action*/) const { return {}; }
    // Why no shortcut reaches the program yet, where the desktop binds them and has bound none (KDE's service
    // refused them or has not answered, the portal has not answered): Home says it instead of keys that start
    // nothing. Empty otherwise. boundKeysChanged follows each change.
    virtual QString shortcutsProblem() const { return {}; }

signals:
    void phaseChanged();
    void boundKeysChanged();
};

// The private speech model's preparation (download, load) as the views see it. The real one forwards to
// WhisperStatus::shared().
class WhisperStatus;
class ModelStatus : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<ModelStatus> adapting(WhisperStatus& status);

    // Fraction of the download done while a download reports; none otherwise.
    virtual std::optional<double> progress() const = 0;
    virtual bool loading() const = 0;
    // That load prepares the model for this processor, its first on processors with bfloat16 products.
    virtual bool preparing() const { return false; }
    // Where that preparation is kept: beside the model, in the user's cache folder, or nowhere (every
    // load prepares again); as WhisperStatus::preparedPlace tells it.
    enum class PreparedPlace { modelFolder, cacheFolder, nowhere };
    virtual PreparedPlace preparedPlace() const { return PreparedPlace::modelFolder; }
    virtual bool ready() const = 0;
    // The model is on disk (it may not be loaded yet).
    virtual bool downloaded() const = 0;
    // Why the last preparation failed; none while it runs or once it worked.
    virtual std::optional<std::string> problem() const = 0;
    // Starts downloading and loading in the background unless ready or already running.
    virtual void prepare() = 0;
    // The bytes the model's download fetches; none when unknown. The engine's catalogue by default.
    virtual std::optional<std::uint64_t> downloadBytes() const;

signals:
    void changed();
};

struct HubServices {
    // The shared settings, history store, controller and model status: what the running program uses.
    // `wayland`: the program's Wayland paster on a Wayland session, null on X11.
    static HubServices real(WaylandPaster* wayland = nullptr);

    // `prefs` and `store` as given; everything else real, except an inert dictation (always idle, shows
    // and retries nothing) and a model status that is never ready and never downloads. Tests start here.
    HubServices(Prefs& prefs, Store& store);

    Prefs& prefs;
    Store& store;

    // --- the dictation controller ---
    std::shared_ptr<DictationFacade> dictation;

    // --- audio ---
    // A new recorder of its own, for the onboarding microphone test (nothing it records reaches the
    // history). Real: a Recorder on the user's sound server.
    std::function<std::unique_ptr<IRecorder>()> makeRecorder;
    // The microphones the user can choose (monitors excluded), in the sound server's order; empty without
    // a server. Blocking (asks the sound server): call it off the main thread and cache the answer.
    std::function<std::vector<audio::Source>()> microphones;

    // --- Private mode ---
    std::shared_ptr<ModelStatus> modelStatus;
    // Why the local language model cannot tidy text right now, in one sentence; none when it can. Answers
    // at once from a cached probe (a fresh probe starts in the background when the answer is old), so it
    // may be called while painting.
    std::function<std::optional<std::string>()> cleanupProblem;

    // --- Cloud mode ---
    // Checks an invite code with the hosted relay: the greeting name on success, else throws APIError
    // (its message is plain text for the user). Blocking: run it off the main thread.
    std::function<std::string(const std::string& code, std::stop_token stop)> checkInvite;
    // The user's secrets in the system keyring: accounts "groq", "anthropic", "invite". Values are never
    // logged or shown. set stores the trimmed value (empty removes it) and answers whether it was stored,
    // or why not. Blocking (the keyring may wait on an unlock prompt): call them off the main thread.
    std::function<std::optional<std::string>(const std::string& account)> keychainGet;
    std::function<Keychain::Answer(const std::string& account, const std::string& value)> keychainSet;
    // Whether the environment gives the invite code (TAVRO_INVITE), which then goes with every cloud
    // request ahead of anything stored. The code itself is never handed out.
    std::function<bool()> inviteFromEnvironment;

    // --- the desktop ---
    // Microphone and keyboard access for the permission rows. Real: the sound server and the X display,
    // with the controller's listener when there is one.
    std::shared_ptr<PermissionProbe> permissions;
    // The paste's keyboard on a Wayland session (what may type for the program, and asking the desktop for
    // it); null on X11, where the paste needs nothing more than the listener's display.
    WaylandPaster* waylandPaster = nullptr;
    // Where the desktop runs the shortcuts from its own settings and no key can be held (GNOME before 48 on
    // Wayland): the program's entries there. Null on every other desktop.
    std::shared_ptr<CustomShortcuts> customShortcuts;
    // The key caps to show for an action: the keys the desktop binds where it says (GNOME's custom shortcuts,
    // taking Right Ctrl as either Ctrl; its portal or KDE's service, which bind a chord for a lone modifier),
    // else the chord in Settings. Follows customShortcuts' changed, the dictation's boundKeysChanged and
    // Prefs' chords.
    QStringList keysShown(keys::ShortcutAction action) const;
    // The Open-at-login switch: the XDG autostart entry of the running program.
    std::shared_ptr<LoginItem> loginItem;
    // Opens a web page or a settings panel in the user's desktop; false when nothing could open it.
    std::function<bool(const QUrl& url)> openUrl;
    // The icon of the application a dictation went to (AppIcons::icon by default).
    std::function<std::optional<QIcon>(const std::optional<QString>& bundleID)> appIcon;
    // The user's full name, for the greeting.
    std::function<QString()> userFullName;

    // --- time ---
    // The current moment, and the zone that decides calendar days ("Today", day groups) and clock times.
    std::function<QDateTime()> now;
    QTimeZone timeZone;
    // now() in timeZone.
    QDateTime localNow() const { return now().toTimeZone(timeZone); }
    // A stored time (milliseconds since 1970) in timeZone.
    QDateTime local(qint64 msecsSinceEpoch) const { return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, timeZone); }
};
