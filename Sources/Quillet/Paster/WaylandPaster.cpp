#include "Quillet/Paster/WaylandPaster.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Quillet/Background/Background.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Paster/HandOver.h"
#include "Quillet/Paster/PortalSelections.h"
#include "Quillet/Prefs/Keychain.h"

namespace {

using namespace std::chrono_literals;

// As on X11 (see Paster.cpp): the previous owner's answer, and the accessibility reader's.
constexpr auto kOwnerWait = 1000ms;
constexpr auto kFocusWait = 3000ms;
constexpr auto kRestoreLimit = std::chrono::milliseconds(WaylandPaster::restoreLimitMs);
constexpr auto kFetchGrace = 1000ms;
// Clipboard managers (wl-paste --watch, as cliphist and clipman run it) copy each new selection at once: the
// chord waits until their fetches have stopped coming for this long (at most kWatchLimit), and only a fetch
// after the chord is the target's.
constexpr auto kWatchQuiet = 50ms;
constexpr auto kWatchLimit = 300ms;
// A reader seen fetching the clipboard by itself within this is taken to be about still (one that polls does so
// every second or so).
constexpr auto kReaderMemory = 30s;
constexpr auto kReaderSpan = 3s;
constexpr size_t kReaderFetches = 4;
using Clock = std::chrono::steady_clock;
// How long a paste waits for the desktop to grant the keyboard: the user may be answering its dialog.
constexpr auto kGrantWait = 60s;

const char* const kTokenAccount = "keyboard-grant";

// Qt claims an X selection with the time of the last X event it handled, and the X server refuses a claim
// older than the current owner's. A program in the background handles few X events, while the compositor's
// XWayland bridge claims the clipboard anew whenever a Wayland client copies: Qt's time goes stale, and the
// dictation would not reach the clipboard. A property changed on a window of Qt's own brings the server's
// time now to Qt, which takes it from the change's notice.
class XTime : public QAbstractNativeEventFilter {
public:
    static void refresh() {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection()) return;
        static auto* self = new XTime(x11->connection());
        self->ask();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        // Qt handles the notice once this returns.
        if (notify->window == window_ && notify->atom == atom_ && loop_) QTimer::singleShot(0, loop_, &QEventLoop::quit);
        return false;
    }

private:
    explicit XTime(xcb_connection_t* connection) : connection_(connection) {
        auto* window = new QWindow;  // never shown; Qt listens to its property changes
        window->create();
        window_ = xcb_window_t(window->winId());
        const char name[] = "_QUILLET_TIME";
        const auto cookie = xcb_intern_atom(connection_, 0, sizeof name - 1, name);
        if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr)) {
            atom_ = reply->atom;
            free(reply);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    void ask() {
        if (!atom_ || loop_) return;
        QEventLoop loop;
        loop_ = &loop;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom_, XCB_ATOM_CARDINAL, 32, 0, nullptr);
        xcb_flush(connection_);
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        loop_ = nullptr;
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    xcb_atom_t atom_ = 0;
    QEventLoop* loop_ = nullptr;
};

using paste::textOffer;


// What a selection holds now. Our own window's clipboard (XWayland's, which the compositor relays) is
// read from Qt: asking the compositor would wait on our own event loop.
wl::Snapshot takeSnapshot(wl::WaylandDesktop& desktop, QClipboard* clipboard, platform::Selection which) {
    const auto mode = which == platform::Selection::primary ? QClipboard::Selection : QClipboard::Clipboard;
    const bool ours = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    if (ours) {
        wl::Snapshot snapshot;
        if (const QMimeData* md = clipboard->mimeData(mode)) {
            for (const QString& format : md->formats()) {
                if (format == QLatin1String("application/x-qt-image")) continue;
                const QByteArray data = md->data(format);
                if (!data.isNull()) snapshot.emplace_back(format.toStdString(), data.toStdString());
            }
        }
        return snapshot;
    }
    // An owner that never answers leaves nothing to put back, as on X11.
    return desktop.selection(which, kOwnerWait).value_or(wl::Snapshot{});
}

// Leaves the text on the clipboard: the compositor's through data control, else XWayland's.
bool leaveOnClipboard(wl::WaylandDesktop& desktop, const QString& text, QClipboard* clipboard) {
    if (desktop.hasDataControl() && desktop.offer(platform::Selection::clipboard, textOffer(text))) return true;
    if (!clipboard) return false;
    XTime::refresh();
    clipboard->clear();
    clipboard->setText(text);
    return clipboard->ownsClipboard();
}

// The compositor's selections, through data control. It does not say who fetches an offer: every fetch of
// the text is told; a keeper's take-over of the dictation is seen by what the selection holds after it.
class DataControlSelections : public paste::SelectionBackEnd {
public:
    DataControlSelections(wl::WaylandDesktop& desktop, QClipboard* clipboard) : desktop_(desktop), clipboard_(clipboard) {}

    paste::Content take(platform::Selection which) override {
        return clipboard_ ? takeSnapshot(desktop_, clipboard_, which) : paste::Content{};
    }
    uint64_t put(platform::Selection which, const QString& text, const paste::Content&,
                 std::function<void()> fetched) override {
        // The offer may outlive this back end (a dictation left on the clipboard).
        const uint64_t offer = desktop_.offer(which, textOffer(text), [fetches = fetches_, fetched = std::move(fetched)](const std::string& type) {
            if (!wl::isTextFormat(type)) return;
            ++*fetches;
            fetched();
        });
        if (offer) texts()[offer] = text.toStdString();
        return offer;
    }
    bool holds(uint64_t offer) override { return desktop_.holds(offer); }
    bool takenOver(platform::Selection which, uint64_t offer) override {
        const auto it = texts().find(offer);
        if (it == texts().end() || desktop_.holds(offer)) return false;
        const auto now = desktop_.selection(which, kOwnerWait);
        if (!now) return false;
        bool text = false;
        for (const auto& [type, bytes] : *now) {
            if (!wl::isTextFormat(type)) continue;
            if (bytes != it->second) return false;
            text = true;
        }
        return text;
    }
    void giveBack(platform::Selection which, uint64_t offer, const paste::Content& before) override {
        const bool ours = desktop_.holds(offer);
        const bool kept = !ours && takenOver(which, offer);
        texts().erase(offer);
        if (!ours && !kept) return;
        if (before.empty() && ours) desktop_.clear(which, offer);
        // Nothing waits for the clipboard given back: whoever fetches it reads it by itself.
        else if (!before.empty()) desktop_.offer(which, before, [](const std::string& type) {
            if (wl::isTextFormat(type)) unaskedFetch();
        });
    }
    bool fetchesTold() override {
        return readerSeen() == Clock::time_point() || Clock::now() - readerSeen() > kReaderMemory;
    }
    // Clipboard managers copy each new selection at once: the keys wait until their fetches have stopped
    // coming.
    void settle() override {
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (int seen = *fetches_; std::chrono::steady_clock::now() - last < kWatchQuiet &&
                                   std::chrono::steady_clock::now() - start < kWatchLimit;) {
            desktop_.pump(10ms);
            if (*fetches_ != seen) seen = *fetches_, last = std::chrono::steady_clock::now();
        }
    }
    bool leave(const QString& text) override { return leaveOnClipboard(desktop_, text, clipboard_); }

private:
    // The dictation each offer holds, until it is given back: a keeper's copy of it is told by it. Offers
    // outlive the back end that made them.
    static std::map<uint64_t, std::string>& texts() {
        static auto* map = new std::map<uint64_t, std::string>;
        return *map;
    }
    // When a reader that fetches the clipboard by itself was seen last: fetches of the clipboard given back,
    // which no paste waits for, kReaderFetches of them within kReaderSpan (the user pasting it by hand fetches
    // it once or twice).
    static Clock::time_point& readerSeen() {
        static Clock::time_point at;
        return at;
    }
    static void unaskedFetch() {
        static std::vector<Clock::time_point> recent;
        const auto now = Clock::now();
        std::erase_if(recent, [&](Clock::time_point t) { return now - t > kReaderSpan; });
        recent.push_back(now);
        if (recent.size() >= kReaderFetches) readerSeen() = now;
    }

    wl::WaylandDesktop& desktop_;
    QPointer<QClipboard> clipboard_;
    std::shared_ptr<int> fetches_ = std::make_shared<int>(0);
};

// The restore on both of this desktop's clipboards: the compositor does not say who fetched the text.
paste::Waiting waylandWaiting() {
    paste::Waiting w;
    w.limit = kRestoreLimit;
    w.readTime = kFetchGrace;
    w.awaitFetch = true;
    return w;
}

// Why the keys may not go to the window meant, if they may not.
std::optional<PasteOutcome> notThere(const FrontApp::WaylandWindows& windows, const FrontApp::Window& meant,
                                     bool logUnchecked) {
    switch (FrontApp::check(meant, windows)) {
        case FrontApp::Check::inFront: return std::nullopt;
        case FrontApp::Check::notInFront: return PasteOutcome::windowNotInFront;
        case FrontApp::Check::gone: return PasteOutcome::windowGone;
        case FrontApp::Check::unchecked:
            if (logUnchecked) debugLog("paste target could not be checked: the desktop names no window in front");
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

WaylandPaster::WaylandPaster(wl::PortalKeyboard& portal, wl::WaylandDesktop& desktop, const wl::KWinWindows* kwin,
                             wl::PortalClipboard* clipboard)
    : portal_(portal), desktop_(desktop), kwin_(kwin), clipboard_(clipboard) {}

std::unique_ptr<wl::PortalKeyboard> WaylandPaster::programPortal() {
    return std::make_unique<wl::PortalKeyboard>(QDBusConnection::sessionBus(), keyringTokens(Keychain::shared()));
}

// Who types the chord, asking the desktop for its keyboard first where that is needed.
WaylandPaster::Keyboard WaylandPaster::typist() {
    if (desktop_.hasVirtualKeyboard()) return Keyboard::virtualKeyboard;
    // A session refused or closed before is asked for again: the user may have changed their mind, the
    // desktop may have restarted its portal. Where the desktop keeps the grant, the session of the last
    // paste may have ended: the desktop starts the next one unasked. The portal's first answer, whether it
    // offers a keyboard at all, is awaited here too.
    portal_.askAndWait(kGrantWait);
    return keyboard();
}

bool WaylandPaster::sendChord(Keyboard keyboard, platform::PasteKeys keys) {
    if (keyboard == Keyboard::portalGranted) return portal_.sendPasteKeys(keys, desktop_.pasteKeyCodes());
    if (keyboard == Keyboard::virtualKeyboard) return desktop_.sendPasteKeys(keys);
    return false;
}

wl::PortalKeyboard::TokenStore WaylandPaster::keyringTokens(Keychain::Client& keychain) {
    // The keyring may wait on an unlock prompt, or not answer at all: it is read and written on a worker.
    return {[&keychain](std::function<void(wl::PortalKeyboard::Token)> then) {
                background::run(
                    QCoreApplication::instance(),
                    [&keychain](std::stop_token) { return keychain.get(kTokenAccount); },
                    [then = std::move(then)](background::Result<std::optional<std::string>> result) {
                        then(result.failed() ? std::nullopt : result.get());
                    });
            },
            [&keychain](const std::string& token) {
                background::run(
                    QCoreApplication::instance(),
                    [&keychain, token](std::stop_token) { keychain.set(kTokenAccount, token); },
                    [](background::Result<void>) {});
            }};
}

WaylandPaster::Keyboard WaylandPaster::keyboard() {
    // The compositor's own keyboard needs no grant. A remote-desktop portal on such a desktop may be another
    // desktop's, installed beside it (KDE's on sway): it is not asked.
    if (desktop_.hasVirtualKeyboard()) return Keyboard::virtualKeyboard;
    if (portal_.offered())
        return portal_.grant() == wl::PortalKeyboard::Grant::granted ? Keyboard::portalGranted : Keyboard::portalNeedsGrant;
    return Keyboard::none;
}

bool WaylandPaster::keyboardOnlyWhileRunning() {
    return keyboard() == Keyboard::portalGranted && portal_.keepsGrant() == false;
}

void WaylandPaster::askForKeyboard() {
    if (!desktop_.hasVirtualKeyboard()) portal_.ask();
}

void WaylandPaster::renewKeyboardGrant() {
    // Before the portal's first answer: ask() waits for it.
    if (desktop_.hasVirtualKeyboard()) return;
    // Without a kept grant this would show the desktop's dialog unasked: that waits for the user's action.
    // The keyring is asked on a worker, as it may not answer.
    background::run(
        QCoreApplication::instance(), [](std::stop_token) { return Keychain::get(kTokenAccount); },
        [portal = QPointer<wl::PortalKeyboard>(&portal_)](background::Result<std::optional<std::string>> result) {
            if (result.failed() || !portal) return;
            if (const auto token = result.get(); token && !token->empty()) portal->ask();
        });
}

bool WaylandPaster::leaveOnClipboard(const QString& text, QClipboard* clipboard) {
    return ::leaveOnClipboard(desktop_, text, clipboard);
}

PasteOutcome WaylandPaster::paste(const QString& text, QClipboard* clipboard, const PasteTarget& target) {
    Paster::watchForQuit();
    if (const auto own = Paster::intoOwnWindow(text, target)) {
        if (*own != PasteOutcome::pasted) leaveOnClipboard(text, clipboard);
        return *own;
    }
    const std::optional<FrontApp::Info>& into = target.meant;
    auto& desktop = desktop_;
    const FrontApp::WaylandWindows windows{desktop_, kwin_};
    // With no window named, whichever is in front: only the log may have to say it could not be checked.
    if (const auto problem = notThere(windows, into ? into->window : FrontApp::Window(FrontApp::Untold{}),
                                      into || !desktop.hasToplevels())) {
        leaveOnClipboard(text, clipboard);
        return *problem;
    }
    // With no window named, the one in front before the questions below is the one meant.
    const FrontApp::Info meant = into ? *into : FrontApp::onWayland(windows);
    const auto focused = accessibility::focusedText(kFocusWait);
    if (focused && focused->password) {
        leaveOnClipboard(text, clipboard);
        return PasteOutcome::clipboardOnly;
    }
    const auto keys = FrontApp::pasteKeys(meant);
    const Keyboard keyboard = typist();
    // Told to quit while the desktop was asked: the clipboard has not been touched.
    if (Paster::quitting()) return PasteOutcome::stopped;
    if (keyboard == Keyboard::none || keyboard == Keyboard::portalNeedsGrant) {
        leaveOnClipboard(text, clipboard);
        return PasteOutcome::keyboardNotGranted;
    }
    const QString pasted = Paster::needsLeadingSpace(focused) ? QStringLiteral(" ") + text : text;
    std::shared_ptr<paste::SelectionBackEnd> selections;
    if (desktop.hasDataControl()) {
        selections = std::make_shared<DataControlSelections>(desktop, clipboard);
    } else if (clipboard_ && keyboard == Keyboard::portalGranted && clipboard_->ready()) {
        // The portal's clipboard, on the session that types the chord.
        selections = paste::portalClipboard(*clipboard_, clipboard);
    } else {
        // XWayland's clipboard, which the compositor hands on to Wayland windows.
        XTime::refresh();
        selections = paste::qtClipboard(clipboard, std::nullopt, true);
    }
    return paste::handOver(
        selections, pasted, text, keys, waylandWaiting(), [&] { return notThere(windows, meant.window, false); },
        [&] { return sendChord(keyboard, keys); });
}
