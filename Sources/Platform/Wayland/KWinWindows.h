#pragma once
// The window KWin has active, as KWin itself reports it: Qt applications are not on the accessibility bus
// by default and KWin lists its windows to no Wayland client, but its scripting interface
// (org.kde.kwin.Scripting on the session bus) runs a small script of ours, which reports the active window
// and each window closed back to us over D-Bus. The reports are taken on a thread of their own, from KWin
// alone, so the last one is at hand at once on any thread, also while the main thread is busy.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QString>

namespace wl {

// A window as the compositor reports it. `id` is the compositor's own, never reused.
struct ReportedWindow {
    std::string id;
    std::string caption;
    std::string resourceClass;  // the application id (Wayland) or the lower-case WM_CLASS class (X11)
    int32_t pid = 0;
    bool operator==(const ReportedWindow&) const = default;
};

class KWinWindows {
public:
    // Nothing is sent on `bus` before start(). `plugin` names the script in KWin: each running program its own
    // (two of them, of two data folders, load two), which it alone loads and unloads.
    explicit KWinWindows(QDBusConnection bus, QString plugin = QStringLiteral("quillet-active-window"));
    ~KWinWindows();  // unloads the script
    KWinWindows(const KWinWindows&) = delete;
    KWinWindows& operator=(const KWinWindows&) = delete;

    // KWin's scripting interface is on `bus`.
    static bool offered(const QDBusConnection& bus);

    // Loads the script into KWin and runs it; returns at once, the first report follows. A KWin that takes
    // org.kde.KWin later (one started anew, or the first) is given the script again. A script that has not
    // reported a while after KWin took it is loaded anew, a few times.
    void start();
    // The KWin that owns org.kde.KWin now has reported.
    bool reporting() const;
    // reporting(), waiting up to `bound` for the first report while there is none yet: right after start(),
    // or after a KWin started anew. Where no load is under way any more (KWin took none, or its script never
    // reported), the script is loaded anew first, and its report awaited. Returns at once once KWin has
    // reported, or when org.kde.KWin has no owner. Not on the thread the reports are taken on.
    bool awaitReport(std::chrono::milliseconds bound) const;
    // The active window as KWin last reported it; nothing when none is active or none was reported.
    std::optional<ReportedWindow> active() const;
    // KWin has not reported the window closed.
    bool exists(const std::string& id) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wl
