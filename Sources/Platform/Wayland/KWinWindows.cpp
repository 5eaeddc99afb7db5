#include "Platform/Wayland/KWinWindows.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

namespace wl {

namespace {

const char* const kKWin = "org.kde.KWin";
const char* const kScripting = "org.kde.kwin.Scripting";
const char* const kPath = "/org/quillet/KWinWindows";
constexpr int kUnloadWaitMs = 500;
// A KWin that has just taken its name may not have its scripting interface up yet: the load is tried again,
// for a few seconds at most.
constexpr int kLoadTries = 20;
constexpr int kLoadRetryMs = 250;
// The script reports the window in front as soon as KWin runs it. Without that report a while after KWin took
// the script, the script is loaded anew, waiting twice as long each time.
constexpr int kFirstReportMs = 1000;
constexpr int kReloads = 3;

// KWin 6 names its windows "window", KWin 5 "client"; both hand the script the same properties.
const char* const kScript = R"JS((function () {
    var service = "%1", path = "%2", iface = "org.quillet.KWinWindows";
    function active(w) {
        if (w) callDBus(service, path, iface, "Active", String(w.internalId), String(w.caption),
                        String(w.resourceClass), String(w.pid));
        else callDBus(service, path, iface, "Active", "", "", "", "0");
    }
    function closed(w) {
        if (w) callDBus(service, path, iface, "Closed", String(w.internalId));
    }
    if (workspace.windowActivated) {
        workspace.windowActivated.connect(active);
        workspace.windowRemoved.connect(closed);
        active(workspace.activeWindow);
    } else {
        workspace.clientActivated.connect(active);
        workspace.clientRemoved.connect(closed);
        active(workspace.activeClient);
    }
})();
)JS";

QDBusMessage scripting(const char* method) {
    return QDBusMessage::createMethodCall(kKWin, "/Scripting", kScripting, method);
}

}  // namespace

struct KWinWindows::State {
    QDBusConnection bus;
    mutable std::mutex mutex;
    bool reporting = false;
    std::condition_variable reported;  // reporting turned true
    bool kwinGone = false;  // org.kde.KWin was left without an owner
    std::optional<ReportedWindow> active;
    std::set<std::string> closed;
    std::set<std::string> seen;  // the windows the present KWin reported
    QString kwin;  // KWin's unique name on the bus; only its reports count
    QString script;
    QString plugin;  // the script's name in KWin
    QThread thread;
    QObject* receiver = nullptr;
    bool started = false;
    bool watching = false;  // the receiver is on the bus, the script written: a load can be asked for

    State(QDBusConnection b, QString p) : bus(std::move(b)), plugin(std::move(p)) {}
};

namespace {

// Takes the script's calls, on the state's thread.
class Receiver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quillet.KWinWindows")
public:
    explicit Receiver(KWinWindows::State& state) : state_(state) {}

public slots:
    Q_SCRIPTABLE void Active(const QString& id, const QString& caption, const QString& resourceClass,
                             const QString& pid) {
        if (!fromKWin()) return;
        std::optional<ReportedWindow> window;
        if (!id.isEmpty()) window = ReportedWindow{id.toStdString(), caption.toStdString(), resourceClass.toStdString(), pid.toInt()};
        underway_ = false;
        {
            std::lock_guard lock(state_.mutex);
            state_.reporting = true;
            if (window) state_.seen.insert(window->id);
            state_.active = std::move(window);
        }
        state_.reported.notify_all();
    }
    Q_SCRIPTABLE void Closed(const QString& id) {
        if (!fromKWin() || id.isEmpty()) return;
        std::lock_guard lock(state_.mutex);
        state_.closed.insert(id.toStdString());
        if (state_.active && state_.active->id == id.toStdString()) state_.active.reset();
    }

    // Loads the script into the KWin that owns its name now, replacing one a run before left loaded.
    Q_INVOKABLE void load() {
        reloads_ = 0;
        begin();
    }
    // A report is wanted: the script is loaded anew unless KWin has reported, or a load still awaits its report.
    Q_INVOKABLE void ask() {
        if (underway_ || reporting()) return;
        load();
    }

private slots:
    // KWin went, or one started anew (a crash, `kwin_wayland --replace`): the new one runs no script of
    // ours and the windows the old one reported are gone with it. Until the new one reports, nothing is known.
    void ownerChanged(const QString& name, const QString& /*old*/, const QString& now) {
        if (name != QLatin1String(kKWin)) return;
        {
            std::lock_guard lock(state_.mutex);
            state_.kwin = now;
            state_.kwinGone = now.isEmpty();
            state_.reporting = false;
            state_.active.reset();
            state_.closed.merge(state_.seen);
            state_.seen.clear();
        }
        if (!now.isEmpty()) {
            load();
        } else {
            ++generation_;
            underway_ = false;
        }
    }

private:
    bool reporting() {
        std::lock_guard lock(state_.mutex);
        return state_.reporting;
    }

    void begin() {
        underway_ = true;
        loadTry(++generation_, 1);
    }

    // Once `call` is answered, `then` runs, unless another load began meanwhile.
    template <typename Then>
    void whenAnswered(const QDBusPendingCall& call, int generation, Then then) {
        auto* watcher = new QDBusPendingCallWatcher(call, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, generation, then = std::move(then)](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    if (generation == generation_) then(*w);
                });
    }

    void loadTry(int generation, int attempt) {
        // The script a run before left loaded (a program killed, say) goes first. KWin deletes it only after the
        // unload's call has returned, and refuses a load sent with it while the old one is still there: the load
        // waits for the unload's answer, whatever it is (none may be loaded).
        whenAnswered(state_.bus.asyncCall(QDBusMessage(scripting("unloadScript")) << state_.plugin), generation,
                     [this, generation, attempt](const QDBusPendingCall&) {
                         whenAnswered(state_.bus.asyncCall(QDBusMessage(scripting("loadScript"))
                                                           << state_.script << state_.plugin),
                                      generation, [this, generation, attempt](const QDBusPendingCall& call) {
                                          loaded(generation, attempt, QDBusPendingReply<int>(call));
                                      });
                     });
    }

    void loaded(int generation, int attempt, const QDBusPendingReply<int>& reply) {
        if (!reply.isError() && reply.value() >= 0) {
            state_.bus.call(scripting("start"), QDBus::NoBlock);
            // No report a while later: the script did not run, or its report was lost; it is loaded anew.
            QTimer::singleShot(kFirstReportMs << reloads_, this, [this, generation] {
                if (generation != generation_ || reporting()) return;
                if (++reloads_ <= kReloads) begin();
                else underway_ = false;
            });
            return;
        }
        if (attempt < kLoadTries)
            QTimer::singleShot(kLoadRetryMs, this, [this, generation, attempt] {
                if (generation == generation_) loadTry(generation, attempt + 1);
            });
        else
            underway_ = false;
    }

    // Anyone on the session bus can call us: only KWin's word counts. A KWin started anew has another name.
    bool fromKWin() {
        if (!calledFromDBus()) return false;
        const QString sender = message().service();
        {
            std::lock_guard lock(state_.mutex);
            if (!state_.kwin.isEmpty() && sender == state_.kwin) return true;
        }
        const QString owner = state_.bus.interface()->serviceOwner(kKWin).value();
        std::lock_guard lock(state_.mutex);
        state_.kwin = owner;
        return !owner.isEmpty() && sender == owner;
    }

    KWinWindows::State& state_;
    // On this thread alone: the loads so far, whether one still awaits its report, the reloads of this load.
    int generation_ = 0;
    bool underway_ = false;
    int reloads_ = 0;
};

}  // namespace

KWinWindows::KWinWindows(QDBusConnection bus, QString plugin)
    : state_(std::make_shared<State>(std::move(bus), std::move(plugin))) {}

KWinWindows::~KWinWindows() {
    if (!state_->started) return;
    state_->bus.call(QDBusMessage(scripting("unloadScript")) << state_->plugin, QDBus::Block, kUnloadWaitMs);
    state_->bus.unregisterObject(kPath);
    QMetaObject::invokeMethod(state_->receiver, "deleteLater");
    state_->thread.quit();
    state_->thread.wait();
    if (!state_->script.isEmpty()) QFile::remove(state_->script);
}

bool KWinWindows::offered(const QDBusConnection& bus) {
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kKWin).value();
}

void KWinWindows::start() {
    State& s = *state_;
    if (s.started || !s.bus.isConnected()) return;
    s.started = true;
    s.receiver = new Receiver(s);
    s.receiver->moveToThread(&s.thread);
    s.thread.start();
    if (!s.bus.registerObject(kPath, s.receiver, QDBusConnection::ExportScriptableSlots)) return;

    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    // A name of its own, made anew (never a file somebody else put there), readable by us alone.
    QTemporaryFile file(folder + "/quillet-kwin-windows-XXXXXX.js");
    file.setAutoRemove(false);
    if (!file.open()) return;
    s.script = file.fileName();
    // Our unique name is made of ':', '.' and digits: nothing in it can leave the string.
    file.write(QString(kScript).arg(s.bus.baseService(), kPath).toUtf8());
    file.close();
    // Watched before the first load, so that a KWin started anew meanwhile is not missed.
    s.bus.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  {QString(kKWin)}, QString(), s.receiver, SLOT(ownerChanged(QString, QString, QString)));
    {
        std::lock_guard lock(s.mutex);
        s.watching = true;
    }
    QMetaObject::invokeMethod(s.receiver, "load");
}

bool KWinWindows::reporting() const {
    std::lock_guard lock(state_->mutex);
    return state_->reporting;
}

bool KWinWindows::awaitReport(std::chrono::milliseconds bound) const {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.reporting || !s.watching || s.kwinGone) return s.reporting;
    }
    QMetaObject::invokeMethod(s.receiver, "ask");
    std::unique_lock lock(s.mutex);
    s.reported.wait_for(lock, bound, [&s] { return s.reporting; });
    return s.reporting;
}

std::optional<ReportedWindow> KWinWindows::active() const {
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

bool KWinWindows::exists(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    return !state_->closed.contains(id);
}

}  // namespace wl

#include "KWinWindows.moc"
