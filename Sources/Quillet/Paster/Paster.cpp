#include "Quillet/Paster/Paster.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <xcb/xcb.h>

#include "Platform/Keys/X11KeyBackend.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Paster/FrontApp.h"
#include "Base/UnicodeText.h"

namespace {

using namespace std::chrono_literals;

// How long a paste waits for the clipboard's owner and for the accessibility answer. The answer comes in
// tens of milliseconds, on a busy desktop in a second or two; the wait covers the reader's whole search (an
// application that never answers ends it sooner), so a busy desktop still gets its leading space and its
// password field left alone.
constexpr auto kOwnerWait = 1000ms;
constexpr auto kFocusWait = 3000ms;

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
        requestor_ = reinterpret_cast<const xcb_selection_request_event_t*>(event)->requestor;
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
    QPointer<QCoreApplication> app_;
    std::optional<uint32_t> requestor_;
    bool forgetQueued_ = false;
};

// The dictation on a selection, for the window the keys went to: it gets the text whenever it asks,
// however late. Every other client (a clipboard manager reads each new text at once) gets it too until
// the restore is due for them, then what the selection held before. Notes when the target fetches the
// text; when the target is not known, a fetch by anyone counts.
class PasteData : public QMimeData {
public:
    std::optional<uint32_t> target;  // a window of the client the keys went to
    Snapshot before;
    bool othersGetBefore = false;
    mutable bool fetched = false;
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
        if (!fetched && (fromTarget || !target) && type.startsWith(QLatin1String("text/"))) {
            fetched = true;
            // Called while the request is being answered: act once the answer is out.
            if (onFetched) QTimer::singleShot(0, onFetched);
        }
        return QMimeData::retrieveData(type, preferred);
    }

private:
    bool asksTarget() const {
        const auto who = SelectionRequests::shared().requestor();
        return target && who && SelectionRequests::sameClient(*who, *target);
    }
    bool servesDictation() const { return !othersGetBefore || asksTarget(); }
};

// One selection we put the dictation on, and what it held before.
struct Held {
    QClipboard::Mode mode = QClipboard::Clipboard;
    QPointer<QMimeData> ours;
    Snapshot snapshot;
};

struct PendingRestore {
    QPointer<QClipboard> clipboard;
    std::vector<Held> held;
    bool due = false;   // the restore delay has passed
    bool done = false;  // restored, or given up
};

std::shared_ptr<PendingRestore>& pending() {
    static auto* p = new std::shared_ptr<PendingRestore>();
    return *p;
}

bool owns(QClipboard* clipboard, QClipboard::Mode mode) {
    return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
}

bool stillOurs(QClipboard* clipboard, const Held& h) {
    return clipboard && h.ours && owns(clipboard, h.mode) && clipboard->mimeData(h.mode) == h.ours;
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

// Gives the selection back what it held, unless somebody has put something else on it since.
void giveBack(QClipboard* clipboard, const Held& h) {
    if (!stillOurs(clipboard, h)) return;
    if (h.snapshot.empty()) {
        clipboard->clear(h.mode);
        return;
    }
    auto* md = new QMimeData;
    for (const auto& [format, data] : h.snapshot) md->setData(format, data);
    clipboard->setMimeData(md, h.mode);
}

void restore(const std::shared_ptr<PendingRestore>& p) {
    if (p->done) return;
    p->done = true;
    if (pending() == p) pending().reset();
    for (const Held& h : p->held) giveBack(p->clipboard, h);
}

bool fetched(const PendingRestore& p) {
    for (const Held& h : p.held)
        if (auto* ours = static_cast<PasteData*>(h.ours.data()); ours && ours->fetched) return true;
    return false;
}

// The target has not fetched its text by the limit: the others get the old selections back, the target
// still the dictation.
void giveBackToOthers(const PendingRestore& p) {
    for (const Held& h : p.held)
        if (auto* ours = static_cast<PasteData*>(h.ours.data())) ours->othersGetBefore = true;
}

void leaveOnClipboard(const QString& text, QClipboard* clipboard) {
    clipboard->clear();
    clipboard->setText(text);
}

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

PasteOutcome Paster::paste(const QString& text, QClipboard* clipboard, const PasteTarget& target) {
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
    return throughClipboard(pasted, text, clipboard, keys, meant ? std::optional(meant->window) : std::nullopt,
                            [&]() -> std::optional<PasteOutcome> {
        // The questions above take a moment: the window meant may have gone meanwhile, or another come in front.
        if (auto problem = notThere(desktop, meant)) return problem;
        if (!desktop.sendPasteKeystroke(keys)) return PasteOutcome::clipboardOnly;
        return std::nullopt;
    });
}

PasteOutcome Paster::throughClipboard(const QString& pasted, const QString& text, QClipboard* clipboard,
                                      platform::PasteKeys keys, std::optional<uint32_t> target,
                                      const std::function<std::optional<PasteOutcome>()>& send) {
    std::vector<QClipboard::Mode> modes = {QClipboard::Clipboard};
    if (keys == platform::PasteKeys::shiftInsert) modes.push_back(QClipboard::Selection);

    // A paste that follows another before its restore keeps the user's selections from before the first;
    // a selection the earlier one used and this one does not gets its content back now.
    std::vector<Held> earlier;
    if (auto& e = pending(); e && !e->done) {
        earlier = std::move(e->held);
        e->done = true;
        e.reset();
    }
    auto p = std::make_shared<PendingRestore>();
    p->clipboard = clipboard;
    for (QClipboard::Mode mode : modes) {
        Held h;
        h.mode = mode;
        const auto carried = std::find_if(earlier.begin(), earlier.end(), [&](const Held& e) { return e.mode == mode; });
        if (carried != earlier.end() && stillOurs(clipboard, *carried)) h.snapshot = std::move(carried->snapshot);
        else h.snapshot = takeSnapshot(clipboard, mode);
        p->held.push_back(std::move(h));
    }
    for (const Held& e : earlier)
        if (std::find(modes.begin(), modes.end(), e.mode) == modes.end()) giveBack(clipboard, e);

    SelectionRequests::shared().watch();
    std::weak_ptr<PendingRestore> weak = p;
    for (Held& h : p->held) {
        auto* data = new PasteData;
        data->setText(pasted);
        data->setData(kMarkerType, kMarkerValue);
        data->target = target;
        data->before = h.snapshot;
        data->onFetched = [weak] {
            if (auto q = weak.lock(); q && q->due) restore(q);
        };
        clipboard->setMimeData(data, h.mode);
        h.ours = data;
    }

    if (const std::optional<PasteOutcome> problem = send()) {
        for (const Held& h : p->held)
            if (h.mode != QClipboard::Clipboard) giveBack(clipboard, h);
        leaveOnClipboard(text, clipboard);
        return *problem;
    }

    pending() = p;
    QTimer::singleShot(Paster::restoreDelayMs, clipboard, [p] {
        p->due = true;
        if (fetched(*p)) restore(p);
    });
    QTimer::singleShot(Paster::restoreLimitMs, clipboard, [p, known = target.has_value()] {
        if (known && !fetched(*p)) giveBackToOthers(*p);
        else restore(p);
    });
    return PasteOutcome::pasted;
}

