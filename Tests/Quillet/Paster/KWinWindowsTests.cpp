// The active window as KWin reports it, against a stand-in KWin on a private session bus: its scripting
// interface runs the script it is given, as KWin does, and reports the window it has active. A KWin that
// goes and one that starts anew (a crash, `kwin_wayland --replace`) is a new process, which runs no script
// of ours: the report must come back without a new launch of the program. What the real KWin cannot be made
// to do is done here: a run of the script that reports nothing, a KWin that answers no call.
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "Platform/Wayland/KWinWindows.h"
#include "PrivateSessionBus.h"
#include "Support/EventLoop.h"

using namespace std::chrono_literals;

namespace {

// KWin's org.kde.kwin.Scripting at /Scripting, on a thread of its own, under the name org.kde.KWin. start()
// runs each script loaded since: it reads where the script reports to and reports `window` there. Its
// scripting interface can come a while after its name, as it may in a KWin starting up.
class StandInKWin : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Scripting")
public:
    // The first `silentRuns` runs of a script report nothing (it did not run, or its report was lost).
    StandInKWin(wl::ReportedWindow window, int scriptingAfterMs, int silentRuns = 0)
        : window_(std::move(window)), scriptingAfterMs_(scriptingAfterMs), silentRuns_(silentRuns) {}
    ~StandInKWin() override {
        awake_.release();
        stop();
        thread_.quit();
        thread_.wait();
    }

    bool serve(const QString& address, const QString& connection) {
        name_ = connection;
        bus_ = QDBusConnection::connectToBus(address, connection);
        if (!bus_.isConnected() || !bus_.registerService("org.kde.KWin")) return false;
        thread_.start();
        moveToThread(&thread_);
        QMetaObject::invokeMethod(this, [this] {
            QTimer::singleShot(scriptingAfterMs_, this, [this] {
                bus_.registerObject("/Scripting", this, QDBusConnection::ExportScriptableSlots);
                if (hung_) awake_.acquire();
            });
        });
        return true;
    }
    // Before serve(): KWin hangs once its scripting interface is up, taking its calls and answering none.
    void hang() { hung_ = true; }
    // KWin ends: its connection, and with it its name, goes.
    void stop() {
        if (name_.isEmpty()) return;
        // The connection closes once no handle of it is left.
        if (thread_.isRunning())
            QMetaObject::invokeMethod(this, [this] { bus_ = QDBusConnection(QString()); }, Qt::BlockingQueuedConnection);
        else
            bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(name_);
        name_.clear();
    }
    int loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    int runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    // A script of that name is loaded.
    bool holds(const QString& plugin) const {
        std::lock_guard lock(mutex_);
        return loaded_.contains(plugin);
    }

public slots:
    Q_SCRIPTABLE int loadScript(const QString& path, const QString& plugin) {
        std::lock_guard lock(mutex_);
        if (loaded_.contains(plugin)) return -1;  // as KWin: one script a plugin name
        loaded_.insert(plugin);
        script_ = path;
        ++loads_;
        return loads_;
    }
    Q_SCRIPTABLE bool unloadScript(const QString& plugin) {
        std::lock_guard lock(mutex_);
        return loaded_.erase(plugin) > 0;
    }
    Q_SCRIPTABLE void start() {
        QString path;
        {
            std::lock_guard lock(mutex_);
            path = script_;
            if (runs_++ < silentRuns_) return;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return;
        const auto found = QRegularExpression(R"RE(var service = "([^"]*)", path = "([^"]*)")RE")
                               .match(QString::fromUtf8(file.readAll()));
        if (!found.hasMatch()) return;
        QDBusMessage active = QDBusMessage::createMethodCall(found.captured(1), found.captured(2),
                                                             "org.quillet.KWinWindows", "Active");
        active << QString::fromStdString(window_.id) << QString::fromStdString(window_.caption)
               << QString::fromStdString(window_.resourceClass) << QString::number(window_.pid);
        bus_.call(active, QDBus::NoBlock);
    }

private:
    wl::ReportedWindow window_;
    int scriptingAfterMs_;
    int silentRuns_;
    bool hung_ = false;
    std::binary_semaphore awake_{0};
    QString name_;
    QDBusConnection bus_{QString()};
    QThread thread_;
    mutable std::mutex mutex_;
    std::set<QString> loaded_;
    QString script_;  // the one loaded last
    int loads_ = 0;
    int runs_ = 0;
};

class KWinWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        eventLoopApplication<QGuiApplication>("KWinWindowsTests");
        ASSERT_TRUE(bus.ok()) << bus.problem();
    }
    void TearDown() override { QDBusConnection::disconnectFromBus("program"); }
    QDBusConnection program() { return QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "program"); }
    QString address() const { return QString::fromStdString(bus.address()); }

    testbus::PrivateSessionBus bus;
};

TEST_F(KWinWindowsTest, AKWinStartedAnewRunsTheScriptAgain) {
    const wl::ReportedWindow first{"{first}", "Notes", "org.kde.kate", 41};
    const wl::ReportedWindow second{"{second}", "Mail", "org.gnome.Evolution", 42};
    const struct {
        const char* name;
        bool kwinBefore;         // a KWin ran when the program started, and went
        int scriptingAfterMs;  // the new KWin's scripting interface, after its name
    } cases[] = {
        {"KWin restarted", true, 0},
        {"KWin restarted, its scripting late", true, 1500},
        {"no KWin at the start, one later", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDBusConnection connection = program();
        ASSERT_TRUE(connection.isConnected());
        auto kwin = std::make_unique<wl::KWinWindows>(connection);
        std::unique_ptr<StandInKWin> before;
        if (c.kwinBefore) {
            before = std::make_unique<StandInKWin>(first, 0);
            ASSERT_TRUE(before->serve(address(), "kwin-before"));
        }
        kwin->start();
        if (before) {
            ASSERT_TRUE(pumpUntil([&] { return kwin->active() == first; }));
            before->stop();
            // Until the new KWin reports, nothing is known: the old one's word is not taken for it.
            ASSERT_TRUE(pumpUntil([&] { return !kwin->reporting(); }));
            EXPECT_EQ(kwin->active(), std::nullopt);
        }
        StandInKWin after(second, c.scriptingAfterMs);
        ASSERT_TRUE(after.serve(address(), "kwin-after"));
        ASSERT_TRUE(pumpUntil([&] { return kwin->active() == second; })) << "the new KWin runs no script of ours";
        EXPECT_TRUE(kwin->reporting());
        // Given the script, not again and again: a load sent as the new KWin took its name, before the program
        // heard of it, can come before the load meant for it, which replaces it.
        EXPECT_LE(after.loads(), 2);
        // The old KWin's windows went with it.
        if (c.kwinBefore) EXPECT_FALSE(kwin->exists(first.id));
        EXPECT_TRUE(kwin->exists(second.id));
        kwin.reset();
        before.reset();
        QDBusConnection::disconnectFromBus("program");
    }
}

// A dictation right after launch waits a moment for KWin's first report, which the script sends as soon as it
// runs, on a main thread that takes no events meanwhile. A run that reported nothing is followed by another;
// a KWin that answers nothing holds the wait no longer than its bound.
TEST_F(KWinWindowsTest, TheFirstReportIsAwaited) {
    const wl::ReportedWindow front{"{front}", "Notes", "org.kde.kate", 43};
    const struct {
        const char* name;
        int silentRuns;
        bool hung;
    } cases[] = {
        {"the script reports as it starts", 0, false},
        {"its first run reports nothing", 1, false},
        {"KWin answers no call", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInKWin standIn(front, 0, c.silentRuns);
        if (c.hung) standIn.hang();
        ASSERT_TRUE(standIn.serve(address(), "kwin"));
        QDBusConnection connection = program();
        ASSERT_TRUE(connection.isConnected());
        auto kwin = std::make_unique<wl::KWinWindows>(connection);
        kwin->start();
        if (c.hung) {
            EXPECT_FALSE(kwin->awaitReport(300ms));
            EXPECT_EQ(kwin->active(), std::nullopt);
        } else {
            ASSERT_TRUE(kwin->awaitReport(testwait::kHangBound)) << "no report";
            EXPECT_EQ(kwin->active(), front);
            EXPECT_EQ(standIn.loads(), c.silentRuns + 1);
            EXPECT_EQ(standIn.runs(), c.silentRuns + 1);
        }
        kwin.reset();
        QDBusConnection::disconnectFromBus("program");
    }
}

// Two programs of the user's (two data folders) each load a script of their own: the second's launch leaves the
// first's loaded, and the first's quit unloads only its own.
TEST_F(KWinWindowsTest, EachProgramLoadsAndUnloadsItsOwnScript) {
    const wl::ReportedWindow front{"{front}", "Notes", "org.kde.kate", 44};
    StandInKWin standIn(front, 0);
    ASSERT_TRUE(standIn.serve(address(), "kwin"));
    QDBusConnection first = program();
    QDBusConnection second = QDBusConnection::connectToBus(address(), "second");
    ASSERT_TRUE(first.isConnected() && second.isConnected());
    auto one = std::make_unique<wl::KWinWindows>(first, "quillet-active-window-one");
    auto two = std::make_unique<wl::KWinWindows>(second, "quillet-active-window-two");
    one->start();
    ASSERT_TRUE(one->awaitReport(testwait::kHangBound));
    two->start();
    ASSERT_TRUE(two->awaitReport(testwait::kHangBound));
    EXPECT_TRUE(standIn.holds("quillet-active-window-one")) << "the second launch unloaded the first's script";
    EXPECT_TRUE(standIn.holds("quillet-active-window-two"));
    one.reset();
    EXPECT_FALSE(standIn.holds("quillet-active-window-one"));
    EXPECT_TRUE(standIn.holds("quillet-active-window-two")) << "the first's quit unloaded the second's script";
    two.reset();
    QDBusConnection::disconnectFromBus("second");
}

}  // namespace

#include "KWinWindowsTests.moc"
