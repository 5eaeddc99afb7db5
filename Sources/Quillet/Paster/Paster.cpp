#include "Quillet/Paster/Paster.h"

#include <memory>
#include <utility>
#include <vector>

#include <QClipboard>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "Platform/Keys/X11KeyBackend.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Paster/FrontApp.h"
#include "Base/UnicodeText.h"

namespace {

using namespace std::chrono_literals;

// How long a paste waits for the clipboard's owner and for the accessibility answer.
constexpr auto kOwnerWait = 300ms;
constexpr auto kFocusWait = 300ms;

// Asks clipboard managers not to record the entry.
const char* const kMarkerType = "x-kde-passwordManagerHint";
const char* const kMarkerValue = "secret";

using Snapshot = std::vector<std::pair<QString, QByteArray>>;

// The dictation on the clipboard; notes when a client fetches its text.
class PasteData : public QMimeData {
public:
    mutable bool fetched = false;
    std::function<void()> onFetched;

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (!fetched && type.startsWith(QLatin1String("text/"))) {
            fetched = true;
            // Called while the request is being answered: act once the answer is out.
            if (onFetched) QTimer::singleShot(0, onFetched);
        }
        return QMimeData::retrieveData(type, preferred);
    }
};

struct PendingRestore {
    QPointer<QClipboard> clipboard;
    QPointer<QMimeData> ours;
    Snapshot snapshot;
    bool due = false;   // the restore delay has passed
    bool done = false;  // restored, or given up
};

std::shared_ptr<PendingRestore>& pending() {
    static auto* p = new std::shared_ptr<PendingRestore>();
    return *p;
}

bool stillOurs(const PendingRestore& p) {
    return p.clipboard && p.ours && p.clipboard->ownsClipboard() && p.clipboard->mimeData() == p.ours;
}

Snapshot takeSnapshot(QClipboard* clipboard) {
    if (!clipboard->ownsClipboard()) {
        // Qt would wait up to 5 s per format for an owner that never answers.
        const auto state = x11::X11Desktop::shared().clipboardOwnerAnswers(kOwnerWait);
        if (state != x11::SelectionState::answered) return {};
    }
    Snapshot snapshot;
    const QMimeData* md = clipboard->mimeData();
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

void restore(const std::shared_ptr<PendingRestore>& p) {
    if (p->done) return;
    p->done = true;
    if (pending() == p) pending().reset();
    if (!stillOurs(*p)) return;  // somebody copied something since: keep it
    if (p->snapshot.empty()) {
        p->clipboard->clear();
        return;
    }
    auto* md = new QMimeData;
    for (const auto& [format, data] : p->snapshot) md->setData(format, data);
    p->clipboard->setMimeData(md);
}

void leaveOnClipboard(const QString& text, QClipboard* clipboard) {
    clipboard->clear();
    clipboard->setText(text);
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

bool Paster::paste(const QString& text, QClipboard* clipboard) {
    auto& desktop = x11::X11Desktop::shared();
    if (!desktop.available()) {
        leaveOnClipboard(text, clipboard);
        return false;
    }
    // A grab of our own shortcut listener would look like somebody else's to the probe.
    keys::X11KeyBackend::endActiveGrabs();
    if (desktop.keyboardGrabbedElsewhere()) {
        leaveOnClipboard(text, clipboard);
        return false;
    }
    const auto front = desktop.activeWindow();
    const auto focused =
        accessibility::focusedText(kFocusWait, front ? front->pid : std::nullopt);
    if (focused && focused->password) {
        leaveOnClipboard(text, clipboard);
        return false;
    }

    // A paste that follows another before its restore keeps the user's clipboard from before the first.
    Snapshot snapshot;
    if (auto& earlier = pending(); earlier && !earlier->done && stillOurs(*earlier)) {
        snapshot = std::move(earlier->snapshot);
        earlier->done = true;
        earlier.reset();
    } else {
        snapshot = takeSnapshot(clipboard);
    }

    auto* data = new PasteData;
    data->setText(needsLeadingSpace(focused) ? QStringLiteral(" ") + text : text);
    data->setData(kMarkerType, kMarkerValue);
    clipboard->setMimeData(data);

    if (!desktop.sendPasteKeystroke(FrontApp::isTerminal(front))) {
        leaveOnClipboard(text, clipboard);
        return false;
    }

    auto p = std::make_shared<PendingRestore>();
    p->clipboard = clipboard;
    p->ours = data;
    p->snapshot = std::move(snapshot);
    pending() = p;
    std::weak_ptr<PendingRestore> weak = p;
    data->onFetched = [weak] {
        if (auto q = weak.lock(); q && q->due) restore(q);
    };
    QTimer::singleShot(restoreDelayMs, clipboard, [p] {
        p->due = true;
        if (auto* ours = static_cast<PasteData*>(p->ours.data()); ours && ours->fetched) restore(p);
    });
    QTimer::singleShot(restoreLimitMs, clipboard, [p] { restore(p); });
    return true;
}
