#include "Quillet/Paster/Paster.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <xcb/xcb.h>

#include "Platform/Keys/X11KeyBackend.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/HandOver.h"
#include "Base/UnicodeText.h"

namespace {

using namespace std::chrono_literals;

// How long a paste waits for the clipboard's owner and for the accessibility answer. The answer comes in
// tens of milliseconds, on a busy desktop in a second or two; the wait covers the reader's whole search (an
// application that never answers ends it sooner), so a busy desktop still gets its leading space and its
// password field left alone.
constexpr auto kOwnerWait = 1000ms;
constexpr auto kFocusWait = 3000ms;
// On XWayland: how long the keys wait for the compositor to take the new clipboard (it asks at once), and for
// the requests of those who copy each new text at once to stop coming (as on data control).
constexpr auto kBridgeWait = 1000ms;
constexpr auto kRequestsQuiet = 50ms;
constexpr auto kRequestsLimit = 300ms;
// On X11: applications that follow the clipboard's owner ask for a new owner's formats at once, and paste only
// once they have them (gnome-terminal does nothing on a paste key that comes before): the keys wait until such
// requests have stopped coming. gnome-terminal's windows ask some 40 to 60 ms apart.
constexpr auto kFollowersQuiet = 100ms;
constexpr auto kFollowersLimit = 500ms;

// Asks clipboard managers not to record the entry.
const char* const kMarkerType = "x-kde-passwordManagerHint";
const char* const kMarkerValue = "secret";

using Snapshot = std::vector<std::pair<QString, QByteArray>>;

// The window that asks for a selection while Qt answers it: the requestor of the selection request
// being handled, none outside one (a read from this process).
class SelectionRequests : public QAbstractNativeEventFilter {
public:
    static SelectionRequests& shared() {
        static auto* requests = new SelectionRequests;
        return *requests;
    }

    // Watches the application's X events (again after a new application object was made).
    void watch() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || app == app_) return;
        app->installNativeEventFilter(this);
        app_ = app;
    }

    std::optional<uint32_t> requestor() const { return requestor_; }
    // The requests handled so far, and those for the formats a selection is offered in.
    int handled() const { return handled_; }
    int formatsAsked() const { return formatsAsked_; }

    // Windows of one X client share the bits above the server's resource mask.
    static bool sameClient(uint32_t a, uint32_t b) {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection()) return false;
        const uint32_t mask = xcb_get_setup(x11->connection())->resource_id_mask;
        return mask && (a & ~mask) == (b & ~mask);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        // Qt answers the request right after this returns; the requestor is forgotten once the event loop
        // is back.
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        requestor_ = request->requestor;
        ++handled_;
        if (request->target == targetsAtom()) ++formatsAsked_;
        if (!forgetQueued_) {
            forgetQueued_ = true;
            QTimer::singleShot(0, [this] {
                requestor_.reset();
                forgetQueued_ = false;
            });
        }
        return false;
    }

private:
    xcb_atom_t targetsAtom() {
        if (targets_) return targets_;
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection()) return XCB_ATOM_NONE;
        const char name[] = "TARGETS";
        const auto cookie = xcb_intern_atom(x11->connection(), 0, sizeof name - 1, name);
        if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x11->connection(), cookie, nullptr)) {
            targets_ = reply->atom;
            free(reply);
        }
        return targets_;
    }

    QPointer<QCoreApplication> app_;
    std::optional<uint32_t> requestor_;
    bool forgetQueued_ = false;
    int handled_ = 0;
    int formatsAsked_ = 0;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
};

// Notes the application's Quit event, which QCoreApplication::quit sends before it ends the event loops.
class QuitWatch : public QObject {
public:
    static QuitWatch& shared() {
        static auto* watch = new QuitWatch;
        return *watch;
    }

    void watch() {
        told_ = false;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || app == app_) return;
        app->installEventFilter(this);
        app_ = app;
    }
    bool told() const { return told_ && app_; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Quit && watched == app_) told_ = true;
        return false;
    }

private:
    QPointer<QCoreApplication> app_;
    bool told_ = false;
};

// The dictation on a selection, for the window the keys went to: it gets the text whenever it asks,
// however late. Every other client (a clipboard manager reads each new text at once) gets it too until
// the restore is due for them, then what the selection held before. Tells of each fetch of the text by the
// target; when the target is not known, a fetch by anyone counts.
class PasteData : public QMimeData {
public:
    std::optional<uint32_t> target;  // a window of the client the keys went to
    Snapshot before;
    bool othersGetBefore = false;
    std::function<void()> onFetched;

    QStringList formats() const override {
        if (servesDictation()) return QMimeData::formats();
        QStringList list;
        for (const auto& [format, data] : before) list.append(format);
        return list;
    }

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        const bool fromTarget = asksTarget();
        if (!fromTarget && othersGetBefore) {
            for (const auto& [format, data] : before)
                if (format == type) return data;
            return {};
        }
        if ((fromTarget || !target) && type.startsWith(QLatin1String("text/")) && onFetched) onFetched();
        return QMimeData::retrieveData(type, preferred);
    }

private:
    bool asksTarget() const {
        const auto who = SelectionRequests::shared().requestor();
        return target && who && SelectionRequests::sameClient(*who, *target);
    }
    bool servesDictation() const { return !othersGetBefore || asksTarget(); }
};

bool owns(QClipboard* clipboard, QClipboard::Mode mode) {
    return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
}

QClipboard::Mode modeOf(platform::Selection which) {
    return which == platform::Selection::primary ? QClipboard::Selection : QClipboard::Clipboard;
}

Snapshot takeSnapshot(QClipboard* clipboard, QClipboard::Mode mode) {
    if (!owns(clipboard, mode)) {
        // Qt would wait up to 5 s per format for an owner that never answers.
        const auto which = mode == QClipboard::Selection ? platform::Selection::primary : platform::Selection::clipboard;
        const auto state = x11::X11Desktop::shared().selectionOwnerAnswers(which, kOwnerWait);
        if (state != x11::SelectionState::answered) return {};
    }
    Snapshot snapshot;
    const QMimeData* md = clipboard->mimeData(mode);
    if (!md) return snapshot;
    // X11 bookkeeping targets, and Qt's alias for "some image format", which it fills from the real ones.
    static const QStringList skipped = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                        "application/x-qt-image"};
    for (const QString& format : md->formats()) {
        if (skipped.contains(format)) continue;
        QByteArray data = md->data(format);
        if (!data.isNull()) snapshot.emplace_back(format, std::move(data));
    }
    return snapshot;
}

void leaveOnClipboard(const QString& text, QClipboard* clipboard) {
    clipboard->clear();
    clipboard->setText(text);
}

// The selections of Qt's clipboard: X11's, or XWayland's, which the compositor hands on to Wayland windows.
class QtSelections : public paste::SelectionBackEnd {
public:
    QtSelections(QClipboard* clipboard, std::optional<uint32_t> target, bool bridged)
        : clipboard_(clipboard), target_(target), bridged_(bridged) {}

    paste::Content take(platform::Selection which) override {
        paste::Content content;
        if (!clipboard_) return content;
        for (auto& [format, data] : takeSnapshot(clipboard_, modeOf(which)))
            content.emplace_back(format.toStdString(), data.toStdString());
        return content;
    }

    uint64_t put(platform::Selection which, const QString& text, const paste::Content& before,
                 std::function<void()> fetched) override {
        if (!clipboard_) return 0;
        SelectionRequests::shared().watch();
        formatsAskedBefore_ = SelectionRequests::shared().formatsAsked();
        auto* data = new PasteData;
        data->setText(text);
        data->setData(kMarkerType, kMarkerValue);
        data->target = target_;
        for (const auto& [format, bytes] : before)
            data->before.emplace_back(QString::fromStdString(format), QByteArray::fromStdString(bytes));
        data->onFetched = std::move(fetched);
        clipboard_->setMimeData(data, modeOf(which));
        const uint64_t id = nextId()++;
        offers()[id] = {modeOf(which), data};
        return id;
    }

    bool holds(uint64_t offer) override {
        const auto it = offers().find(offer);
        if (it == offers().end() || !clipboard_) return false;
        const auto& [mode, ours] = it->second;
        return ours && owns(clipboard_, mode) && clipboard_->mimeData(mode) == ours;
    }

    void giveBack(platform::Selection which, uint64_t offer, const paste::Content& before) override {
        const bool ours = holds(offer);
        offers().erase(offer);
        if (!ours) return;
        if (before.empty()) {
            clipboard_->clear(modeOf(which));
            return;
        }
        auto* md = new QMimeData;
        for (const auto& [format, data] : before) md->setData(QString::fromStdString(format), QByteArray::fromStdString(data));
        clipboard_->setMimeData(md, modeOf(which));
    }

    bool othersGetBefore(uint64_t offer) override {
        if (!target_) return false;
        const auto it = offers().find(offer);
        if (it == offers().end()) return true;
        if (auto* ours = static_cast<PasteData*>(it->second.second.data())) ours->othersGetBefore = true;
        return true;
    }

    // XWayland's: the compositor takes an X11 client's new clipboard by asking for its formats, and GNOME's
    // keeps a copy of each new text at once. The keys wait for the first, then until such requests have
    // stopped coming. On X11, only for the requests of those that follow the owner (kFollowersQuiet).
    void settle() override {
        const auto& requests = SelectionRequests::shared();
        if (bridged_ && !Paster::waitUntil([&] { return requests.formatsAsked() > formatsAskedBefore_; }, kBridgeWait))
            debugLog("paste: the compositor did not ask for the clipboard's formats in time");
        const auto quiet = bridged_ ? kRequestsQuiet : kFollowersQuiet;
        const auto limit = bridged_ ? kRequestsLimit : kFollowersLimit;
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (int seen = requests.handled(); std::chrono::steady_clock::now() - last < quiet &&
                                            std::chrono::steady_clock::now() - start < limit &&
                                            !Paster::quitting();) {
            Paster::waitUntil([&] { return requests.handled() != seen; }, 10ms);
            if (requests.handled() != seen) seen = requests.handled(), last = std::chrono::steady_clock::now();
        }
    }

    bool leave(const QString& text) override {
        if (!clipboard_) return false;
        leaveOnClipboard(text, clipboard_);
        return clipboard_->ownsClipboard();
    }

private:
    // Offers outlive the back end that made them: a later paste gives back what an earlier one held.
    static std::map<uint64_t, std::pair<QClipboard::Mode, QPointer<QMimeData>>>& offers() {
        static auto* map = new std::map<uint64_t, std::pair<QClipboard::Mode, QPointer<QMimeData>>>;
        return *map;
    }
    static uint64_t& nextId() {
        static uint64_t id = 1;
        return id;
    }

    QPointer<QClipboard> clipboard_;
    std::optional<uint32_t> target_;
    bool bridged_ = false;
    int formatsAskedBefore_ = 0;
};

// Both name the same window: its id, and the process and class it had (an id can be reused once freed).
bool sameWindow(const std::optional<x11::WindowInfo>& a, const std::optional<x11::WindowInfo>& b) {
    if (!a || !b) return !a && !b;
    return a->window == b->window && a->pid == b->pid && a->wmClass == b->wmClass;
}

// Why the keys may not be sent to the window meant, if they may not.
std::optional<PasteOutcome> notThere(x11::X11Desktop& desktop, const std::optional<x11::WindowInfo>& meant) {
    if (sameWindow(desktop.activeWindow(), meant)) return std::nullopt;
    return meant && desktop.windowExists(meant->window) ? PasteOutcome::windowNotInFront : PasteOutcome::windowGone;
}

}  // namespace

bool Paster::needsLeadingSpace(const std::optional<accessibility::FocusedText>& focused) {
    if (!focused || focused->location <= 0 || focused->location > focused->characterCount) return false;
    const char32_t c = focused->previous;
    if (c == 0 || c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (text::inTrimSet(UChar32(c), text::TrimSet::whitespaceAndNewlines)) return false;
    switch (c) {
        case U'(': case U'[': case U'{': case U'"': case U'\'': case U'\u201C': case U'\u2018': return false;
        default: return true;
    }
}

std::optional<PasteOutcome> Paster::intoOwnWindow(const QString& text, const PasteTarget& target) {
    const bool own = target.meant ? target.meant->ownWindow : QGuiApplication::focusWindow() != nullptr;
    if (!own) {
        // Made elsewhere, while the program's own window has the keyboard now: the user turned to it. A window
        // the desktop named is checked against the one in front instead, as Qt's focus window can outlive
        // the keyboard's move to another program.
        const bool named = target.meant && !std::holds_alternative<FrontApp::Untold>(target.meant->window) &&
                           !std::holds_alternative<FrontApp::NoWindow>(target.meant->window);
        if (named || !QGuiApplication::focusWindow()) return std::nullopt;
        return PasteOutcome::windowNotInFront;
    }
    if (!QGuiApplication::focusWindow()) return PasteOutcome::windowNotInFront;
    QObject* field = QGuiApplication::focusObject();
    if (!field) return PasteOutcome::clipboardOnly;
    QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImHints | Qt::ImSurroundingText | Qt::ImCursorPosition |
                                 Qt::ImAnchorPosition);
    QCoreApplication::sendEvent(field, &query);
    if (!query.value(Qt::ImEnabled).toBool()) return PasteOutcome::clipboardOnly;
    const auto hints = Qt::InputMethodHints(query.value(Qt::ImHints).toInt());
    if (hints & (Qt::ImhHiddenText | Qt::ImhSensitiveData)) return PasteOutcome::clipboardOnly;
    // The character before the selection, else the caret, as the accessibility bus tells it of other fields.
    const QString around = query.value(Qt::ImSurroundingText).toString();
    const int at = std::min(query.value(Qt::ImCursorPosition).toInt(), query.value(Qt::ImAnchorPosition).toInt());
    accessibility::FocusedText focused;
    focused.characterCount = around.size();
    focused.location = at;
    if (at > 0 && at <= around.size()) {
        const QChar before = around.at(at - 1);
        focused.previous = before.isLowSurrogate() && at > 1 && around.at(at - 2).isHighSurrogate()
                               ? QChar::surrogateToUcs4(around.at(at - 2), before)
                               : before.unicode();
    }
    QInputMethodEvent typed;
    typed.setCommitString(needsLeadingSpace(focused) ? QStringLiteral(" ") + text : text);
    QCoreApplication::sendEvent(field, &typed);
    return PasteOutcome::pasted;
}

PasteOutcome Paster::paste(const QString& text, QClipboard* clipboard, const PasteTarget& target) {
    watchForQuit();
    if (const auto own = intoOwnWindow(text, target)) {
        if (*own != PasteOutcome::pasted) leaveOnClipboard(text, clipboard);
        return *own;
    }
    auto& desktop = x11::X11Desktop::shared();
    if (!desktop.available()) {
        leaveOnClipboard(text, clipboard);
        return PasteOutcome::clipboardOnly;
    }
    // The window the keys are for: the one the dictation was made in, else the one in front now.
    const std::optional<x11::WindowInfo> meant = target.meant ? FrontApp::x11Window(*target.meant) : desktop.activeWindow();
    if (const auto problem = notThere(desktop, meant)) {
        leaveOnClipboard(text, clipboard);
        return *problem;
    }
    // A grab of our own shortcut listener would look like somebody else's to the probe.
    keys::X11KeyBackend::endActiveGrabs();
    if (desktop.keyboardGrabbedElsewhere()) {
        leaveOnClipboard(text, clipboard);
        return PasteOutcome::clipboardOnly;
    }
    const auto focused = accessibility::focusedText(kFocusWait, meant ? meant->pid : std::nullopt);
    if (focused && focused->password) {
        leaveOnClipboard(text, clipboard);
        return PasteOutcome::clipboardOnly;
    }

    const auto keys = FrontApp::pasteKeys(meant);
    const QString pasted = needsLeadingSpace(focused) ? QStringLiteral(" ") + text : text;
    return paste::handOver(
        paste::qtClipboard(clipboard, meant ? std::optional(meant->window) : std::nullopt), pasted, text, keys,
        paste::Waiting{}, [&] { return notThere(desktop, meant); },
        [&] { return desktop.sendPasteKeystroke(keys); });
}

bool Paster::quitting() { return QuitWatch::shared().told(); }

void Paster::watchForQuit() { QuitWatch::shared().watch(); }

bool Paster::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    if (quitting()) return false;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || quitting()) loop.quit();
    });
    check.start(10);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return done();
}

std::shared_ptr<paste::SelectionBackEnd> paste::qtClipboard(QClipboard* clipboard, std::optional<uint32_t> target,
                                                           bool bridged) {
    return std::make_shared<QtSelections>(clipboard, target, bridged);
}
