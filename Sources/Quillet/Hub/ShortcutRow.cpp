/*
 * Records a new shortcut for one of three slots. A click calls listen(), which pauses the global
 * shortcuts and takes keys from the tapped listener or, when the tap is refused, from an event
 * filter on the whole application. Both routes meet in feed(), which asks the capture whether the
 * recording is over, lets judge() store or refuse the candidate, then calls stop(). A recording
 * begun by listen() has to end in stop(), which resumes the shortcuts. The shared gRecording
 * pointer lets a new recording find and end another row's, and sync() redraws the row from its
 * current state.
 */
#include "Quillet/Hub/ShortcutRow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "Platform/Keys/KeyInput.h"
#include "Platform/Keys/KeyTable.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Theme/Theme.h"

namespace {

// How long the window's own key events are still taken after a recording that read the listener's
// keys: the window may get the last key a moment after the listener reported it.
constexpr int kDrainMs = 250;

// The mac code of the Right Ctrl key, the dictation key.
constexpr int kRightCtrl = 62;

// Only one row records at a time: starting a recording ends another row's.
QPointer<ShortcutRow> gRecording;

// The caps as a button without chrome: its face is the KeyCaps child, and a focus ring when focused.
class CapsButton : public KitButton {
public:
    CapsButton(KeyCaps* caps, QWidget* parent) : KitButton(parent) {
        // In a layout, so a change of the caps reaches the row's layout even while hidden.
        auto* face = new QHBoxLayout(this);
        face->setContentsMargins(0, 0, 0, 0);
        // Adding the caps to the layout makes them a child of this button, which then owns and
        // deletes them.
        face->addWidget(caps);
        // The caps cover the button, so mouse events have to pass through them for the button to
        // be clicked.
        caps->setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QPainter p(this);
        Kit::focusRing(p, this, rect(), 7);
    }
};

// Returns 0 for a key that is not a modifier, which fromWindow() takes as an ordinary key. Right
// Ctrl gives the fn bit and Left Ctrl the ctrl bit, so the two make different shortcuts.
int64_t modifierBit(const QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Control: {
            // Left and Right Ctrl are one Qt key; the native code tells them apart.
            const bool right = (e->nativeScanCode() && keys::macFromX11(int(e->nativeScanCode())) == kRightCtrl) ||
                               e->nativeVirtualKey() == 0xffe4;  // XK_Control_R
            return right ? Shortcut::fn : Shortcut::ctrl;
        }
        case Qt::Key_Shift: return Shortcut::shift;
        case Qt::Key_Alt:
        case Qt::Key_AltGr: return Shortcut::opt;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R: return Shortcut::cmd;
        default: return 0;
    }
}

// Modifiers the event says are down that the row has not seen pressed (held before recording started).
int64_t modifiersOf(Qt::KeyboardModifiers m, int64_t seen) {
    int64_t bits = 0;
    // Qt reports both Ctrl keys as ControlModifier. With Right Ctrl held, seen already has fn, so
    // nothing is added; without the check the same key would count as fn and ctrl together. The
    // other modifiers have one bit each, so repeating one already seen changes nothing.
    if ((m & Qt::ControlModifier) && !(seen & (Shortcut::fn | Shortcut::ctrl))) bits |= Shortcut::ctrl;
    if (m & Qt::ShiftModifier) bits |= Shortcut::shift;
    if (m & Qt::AltModifier) bits |= Shortcut::opt;
    if (m & Qt::MetaModifier) bits |= Shortcut::cmd;
    return bits;
}

// The key table's name of a Qt key, for events with no native code (synthesised ones).
QString tableName(int key) {
    // Printable ASCII keys have their character as the Qt key value: 0x4b gives "K". Space (0x20)
    // falls outside the range and is named in the switch.
    if (key > 0x20 && key < 0x7f) return QString(QChar(key)).toUpper();
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20) return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    switch (key) {
        case Qt::Key_Space: return QStringLiteral("Space");
        case Qt::Key_Return: return QStringLiteral("Return");
        case Qt::Key_Enter: return QStringLiteral("Enter");
        case Qt::Key_Tab:
        case Qt::Key_Backtab: return QStringLiteral("Tab");
        case Qt::Key_Backspace: return QStringLiteral("Backspace");
        case Qt::Key_Escape: return QStringLiteral("Esc");
        case Qt::Key_Delete: return QStringLiteral("Delete");
        case Qt::Key_Insert: return QStringLiteral("Insert");
        case Qt::Key_Home: return QStringLiteral("Home");
        case Qt::Key_End: return QStringLiteral("End");
        case Qt::Key_PageUp: return QStringLiteral("Page Up");
        case Qt::Key_PageDown: return QStringLiteral("Page Down");
        case Qt::Key_Left: return QStringLiteral("←");
        case Qt::Key_Right: return QStringLiteral("→");
        case Qt::Key_Down: return QStringLiteral("↓");
        case Qt::Key_Up: return QStringLiteral("↑");
        default: return {};
    }
}

// A native code is final: if the table has no match, the name is not tried. Without one,
// tableName() must equal an entry's label exactly. The result is optional because 0 is a real mac
// key code, that of A.
std::optional<int64_t> keyCode(const QKeyEvent* e) {
    if (e->nativeScanCode()) {
        if (auto mac = keys::macFromX11(int(e->nativeScanCode()))) return *mac;
        return std::nullopt;
    }
    const QString name = tableName(e->key());
    if (name.isEmpty()) return std::nullopt;
    for (const auto& entry : keys::allKeys())
        if (name == QString::fromUtf8(entry.label)) return entry.mac;
    return std::nullopt;
}

// The key's own character, without Shift's: the keysym on X11, the Qt key for synthesised events.
std::string typedCharacter(const QKeyEvent* e, int64_t mods) {
    // With Shift down the event carries the shifted character, such as ! for 1. Returning nothing
    // makes ShortcutCapture::label() use the key table's name, unless the key has a fixed label.
    if (mods & Shortcut::shift) return {};
    const quint32 code = e->nativeScanCode() ? e->nativeVirtualKey() : quint32(e->key());
    // Latin-1 keysyms are their code points.
    if ((code > 0x20 && code < 0x7f) || (code >= 0xa0 && code <= 0xff)) return QString(QChar(code)).toStdString();
    return {};
}

}  // namespace

ShortcutRow::ShortcutRow(HubServices& services, Slot slot, const QString& title, const QString& detail,
                         QWidget* parent)
    : QWidget(parent), services_(services), slot_(slot), title_(title), detail_(detail) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(new Text(title, Theme::sm(), Theme::text, this));
    detailText_ = new Text(detail, Theme::xs(), Theme::textMuted, this);
    detailText_->setWrap(true);
    texts->addWidget(detailText_);
    row->addLayout(texts, 1);
    caps_ = new KeyCaps({}, false);
    button_ = new CapsButton(caps_, this);
    row->addWidget(button_, 0, Qt::AlignVCenter);

    drain_ = new QTimer(this);
    drain_->setSingleShot(true);
    connect(drain_, &QTimer::timeout, this, [this] {
        // Normally the recording is over by now and the filter has only been swallowing late keys.
        // One under way still needs the filter, so it stays.
        if (listening_ || !filtering_) return;
        qApp->removeEventFilter(this);
        filtering_ = false;
    });
    connect(button_, &QAbstractButton::clicked, this, [this] { listening_ ? stop() : listen(); });
    auto* prefs = &services_.prefs;
    // The row follows all three preferences, not just its own slot's. sync() sets everything from
    // the current state, so an extra call does no harm.
    for (auto signal : {&Prefs::pttChanged, &Prefs::handsFreeChanged, &Prefs::pasteLastChanged})
        connect(prefs, signal, this, &ShortcutRow::sync);
    if (CustomShortcuts* custom = services_.customShortcuts.get())
        connect(custom, &CustomShortcuts::changed, this, &ShortcutRow::sync);
    connect(services_.dictation.get(), &DictationFacade::boundKeysChanged, this, &ShortcutRow::sync);
    sync();
}

ShortcutRow::~ShortcutRow() {
    stop(false);
    // After a tapped recording stop() leaves the filter to the drain timer, which dies with the
    // row, so the filter is taken off here.
    if (filtering_) qApp->removeEventFilter(this);
}

Shortcut ShortcutRow::shortcut() const {
    switch (slot_) {
        case Slot::ptt: return services_.prefs.ptt();
        case Slot::handsFree: return services_.prefs.handsFree();
        case Slot::pasteLast: return services_.prefs.pasteLast();
    }
    return {};
}

// The slot's own shortcut is left out, so a candidate is not compared with the one it replaces.
std::vector<Shortcut> ShortcutRow::others() const {
    const Prefs& p = services_.prefs;
    switch (slot_) {
        case Slot::ptt: return {p.handsFree(), p.pasteLast()};
        case Slot::handsFree: return {p.ptt(), p.pasteLast()};
        case Slot::pasteLast: return {p.ptt(), p.handsFree()};
    }
    return {};
}

void ShortcutRow::listen() {
    // The other row must stop before anything is set up here: its stop() clears the listener's tap
    // and resumes the global shortcuts, which would undo the tap and the pause made below.
    if (gRecording && gRecording != this) gRecording->stop(true);
    gRecording = this;
    listening_ = true;
    error_.reset();
    capture_.reset();
    windowHeld_ = 0;
    // A restart within the 250 ms drain finds the filter still installed; filtering_ stays true
    // and the filter is reused.
    drain_->stop();
    services_.dictation->setHotkeyPaused(true);
    QPointer<ShortcutRow> self(this);
    // The callback holds a QPointer, so a key reported after the row is gone is dropped. A false
    // result leaves tapped_ unset, and eventFilter() then feeds the recording.
    tapped_ = services_.dictation->tapKeys([self](const keys::KeyInput& in) {
        if (self) self->fromListener(in);
    });
    if (!filtering_) {
        // Installed on the application, the filter sees key events before the focused widget does,
        // so they are swallowed wherever the focus is, even when the listener supplies the keys.
        qApp->installEventFilter(this);
        filtering_ = true;
    }
    sync();
}

// Does nothing unless recording, so hiding, destroying and clicking may each call it. A tapped
// recording keeps the filter for the drain; one fed by the window has already had its last key
// here and drops the filter at once.
void ShortcutRow::stop(bool redraw) {
    if (!listening_) return;
    listening_ = false;
    if (gRecording == this) gRecording = nullptr;
    if (tapped_) {
        services_.dictation->tapKeys({});
        tapped_ = false;
        drain_->start(kDrainMs);
    } else if (filtering_) {
        qApp->removeEventFilter(this);
        filtering_ = false;
    }
    services_.dictation->setHotkeyPaused(false);
    if (redraw) sync();
}

void ShortcutRow::hideEvent(QHideEvent* event) {
    // Hidden, possibly because its window is being destroyed: no new caps now; showing draws them.
    stop(false);
    QWidget::hideEvent(event);
}

void ShortcutRow::showEvent(QShowEvent* event) {
    sync();
    QWidget::showEvent(event);
}

bool ShortcutRow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Taken here, so no window shortcut (Ctrl+N, Ctrl+F) fires either.
            event->accept();
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            // Keys are swallowed in each case, but fed only when the listener is not the source;
            // otherwise one press would count twice. During the drain listening_ is false, so late
            // keys just vanish.
            if (listening_ && !tapped_) fromWindow(static_cast<QKeyEvent*>(event));
            return true;
        default:
            return QWidget::eventFilter(watched, event);
    }
}

bool ShortcutRow::fromWindow(QKeyEvent* e) {
    if (e->isAutoRepeat()) return false;
    const bool press = e->type() == QEvent::KeyPress;
    // Press Left Ctrl, then Shift: windowHeld_ grows to ctrl and shift. Releasing Shift leaves
    // ctrl, one bit against the two remembered, so the capture ends with Ctrl+Shift as the
    // candidate.
    if (const int64_t bit = modifierBit(e)) {
        windowHeld_ = press ? (windowHeld_ | bit) : (windowHeld_ & ~bit);
        feed({ShortcutCapture::Key::Type::flagsChanged, windowHeld_});
        return true;
    }
    if (!press) return false;
    const auto key = keyCode(e);
    // A key without a mac code is ignored and the recording goes on. Code 0 passes, since the test
    // is on the optional and not on its value.
    if (!key) return false;
    const int64_t mods = windowHeld_ | modifiersOf(e->modifiers(), windowHeld_);
    feed({ShortcutCapture::Key::Type::keyDown, mods, *key, typedCharacter(e, mods)});
    return true;
}

void ShortcutRow::fromListener(const keys::KeyInput& in) {
    if (!listening_ || !tapped_ || in.own) return;
    using T = keys::KeyInput::Type;
    // The listener reports the whole set of held modifiers, so windowHeld_ is not needed on this
    // route. No typed character is passed, so the label comes from the fixed labels or the key
    // table.
    if (in.type == T::flagsChanged) feed({ShortcutCapture::Key::Type::flagsChanged, in.held});
    else if (in.type == T::keyDown && !in.autoRepeat) feed({ShortcutCapture::Key::Type::keyDown, in.held, in.key, {}});
}

void ShortcutRow::feed(const ShortcutCapture::Key& key) {
    const auto outcome = capture_.feed(key);
    if (!outcome.done) return;
    // Judged before stop(), so a new shortcut is stored before the listener resumes, and the
    // redraw in stop() shows the result or the reason for refusal. A cancelled recording has no
    // candidate and leaves the preference as it was.
    if (outcome.candidate) judge(*outcome.candidate);
    stop();
}

void ShortcutRow::judge(const Shortcut& candidate) {
    // The shortcut model's rules come first; the desktop is asked only about a candidate that
    // passes them. On refusal the stored shortcut stays, and error_ lasts until the next listen().
    std::optional<std::string> problem = candidate.problem(others());
    // A chord another program holds would be saved and then never reach us.
    if (!problem && services_.dictation->shortcutTaken(candidate)) problem = "Your desktop already uses that one.";
    if (problem) {
        error_ = QString::fromStdString(*problem);
        return;
    }
    switch (slot_) {
        case Slot::ptt: services_.prefs.setPtt(candidate); break;
        case Slot::handsFree: services_.prefs.setHandsFree(candidate); break;
        case Slot::pasteLast: services_.prefs.setPasteLast(candidate); break;
    }
}

void ShortcutRow::sync() {
    const QStringList labels = services_.keysShown(slot_ == Slot::ptt         ? keys::ShortcutAction::pushToTalk
                                                   : slot_ == Slot::handsFree ? keys::ShortcutAction::handsFree
                                                                              : keys::ShortcutAction::pasteLast);
    caps_->setKeys(listening_ ? QStringList{} : labels);
    caps_->setListening(listening_);
    // The name keeps the current keys even while recording, when the caps themselves are empty.
    button_->setAccessibleName(title_ + tr(" shortcut: ") + labels.join(u' ') + tr(". Activate to change."));
    if (error_) {
        detailText_->setText(*error_);
        detailText_->setColor(Theme::danger);
    } else {
        detailText_->setText(detail_);
        detailText_->setColor(Theme::textMuted);
    }
}
