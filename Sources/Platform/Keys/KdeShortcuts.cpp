/*
 * Registers one action per shortcut with the desktop's service over the bus, reads back the keys
 * it granted, and turns its press and release signals into sink calls. A bind sends its calls
 * without waiting and gathers the replies in one shared Answers; when the last is in, finish
 * connects to the component's signals, fills triggers_ through readBack and reports success or
 * failure. The generation number keeps replies to an earlier bind from finishing a later one.
 * After that onPressed and onReleased share held_ to fold key repeats into one long press, and
 * onShortcutsChanged renews triggers_ when keys change.
 */
#include "Platform/Keys/KdeShortcuts.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QKeySequence>

#include "Platform/Keys/KeyInput.h"

namespace {

// One key sequence as the service passes it, (ai): up to four keys, each a Qt key with its modifier bits.
struct KeySequence {
    QList<int> keys;
};

}  // namespace

Q_DECLARE_METATYPE(KeySequence)

namespace {

// The structure markers give the D-Bus type (ai); without them a sequence would go out as a bare
// ai, and a list of them would no longer be the a(ai) that keysOf also expects back.
QDBusArgument& operator<<(QDBusArgument& out, const KeySequence& s) {
    out.beginStructure();
    out << s.keys;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, KeySequence& s) {
    in.beginStructure();
    in >> s.keys;
    in.endStructure();
    return in;
}

const QString kService = QStringLiteral("org.kde.kglobalaccel");
const QString kPath = QStringLiteral("/kglobalaccel");
const QString kInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString kComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");

// setShortcutKeys' flags, as the service takes them: the keys are the action's default; the action is present
// (its program runs); the keys replace those bound, where without it the keys bound stay.
constexpr uint kIsDefault = 8;
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;

// Qt can marshal KeySequence, alone or in a list, only once both types are registered. The static
// makes this happen once, however many KdeShortcuts are constructed.
void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<KeySequence>();
        qDBusRegisterMetaType<QList<KeySequence>>();
        return true;
    }();
    (void)done;
}

// The first key of the first sequence; 0 for none or an answer of another shape.
QList<int> keysOf(const QVariant& value) {
    // A type Qt does not demarshal by itself arrives as a QDBusArgument; any other variant, an
    // empty one included, counts as no keys.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return {};
    const QDBusArgument arg = value.value<QDBusArgument>();
    // Checked before reading, because operator>> walks the argument as a(ai) and must not meet
    // another layout.
    if (arg.currentSignature() != QLatin1String("a(ai)")) return {};
    QList<KeySequence> list;
    arg >> list;
    // One entry per usable sequence, its first key only: {Ctrl+Space, 0, 0, 0} followed by {0, 0,
    // 0, 0} gives a list of one. An empty result therefore means the action is bound to nothing.
    QList<int> keys;
    for (const KeySequence& s : list)
        if (!s.keys.isEmpty() && s.keys.first() != 0) keys.push_back(s.keys.first());
    return keys;
}

// keysym name -> Qt key, for the keys whose name is not a letter, a digit or a function key.
constexpr std::pair<std::string_view, int> kQtKeys[] = {
    {"equal", Qt::Key_Equal}, {"minus", Qt::Key_Minus}, {"bracketright", Qt::Key_BracketRight},
    {"bracketleft", Qt::Key_BracketLeft}, {"apostrophe", Qt::Key_Apostrophe}, {"semicolon", Qt::Key_Semicolon},
    {"backslash", Qt::Key_Backslash}, {"comma", Qt::Key_Comma}, {"slash", Qt::Key_Slash},
    {"period", Qt::Key_Period}, {"grave", Qt::Key_QuoteLeft}, {"less", Qt::Key_Less}, {"yen", Qt::Key_yen},
    {"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab}, {"space", Qt::Key_Space}, {"BackSpace", Qt::Key_Backspace},
    {"Escape", Qt::Key_Escape}, {"Delete", Qt::Key_Delete}, {"Insert", Qt::Key_Insert}, {"Home", Qt::Key_Home},
    {"End", Qt::Key_End}, {"Prior", Qt::Key_PageUp}, {"Next", Qt::Key_PageDown}, {"Left", Qt::Key_Left},
    {"Right", Qt::Key_Right}, {"Down", Qt::Key_Down}, {"Up", Qt::Key_Up}, {"Menu", Qt::Key_Menu},
    {"Print", Qt::Key_Print}, {"Scroll_Lock", Qt::Key_ScrollLock}, {"Pause", Qt::Key_Pause},
    {"XF86AudioRaiseVolume", Qt::Key_VolumeUp}, {"XF86AudioLowerVolume", Qt::Key_VolumeDown},
    {"XF86AudioMute", Qt::Key_VolumeMute}, {"XF86AudioNext", Qt::Key_MediaNext},
    {"XF86AudioPlay", Qt::Key_MediaPlay}, {"XF86AudioPrev", Qt::Key_MediaPrevious},
    {"XF86AudioStop", Qt::Key_MediaStop},
    {"KP_Add", Qt::Key_Plus | Qt::KeypadModifier}, {"KP_Subtract", Qt::Key_Minus | Qt::KeypadModifier},
    {"KP_Multiply", Qt::Key_Asterisk | Qt::KeypadModifier}, {"KP_Divide", Qt::Key_Slash | Qt::KeypadModifier},
    {"KP_Enter", Qt::Key_Enter | Qt::KeypadModifier}, {"KP_Decimal", Qt::Key_Period | Qt::KeypadModifier},
    {"KP_Equal", Qt::Key_Equal | Qt::KeypadModifier},
};

// Ranges are computed and the rest looked up: "c" is Qt::Key_A + 2, "KP_7" is Qt::Key_7 with the
// keypad bit, "F12" is Qt::Key_F1 + 11. The comparison is case-sensitive, and 0 stands for a name
// with no Qt key.
int qtKey(const std::string& sym) {
    if (sym.size() == 1 && sym[0] >= 'a' && sym[0] <= 'z') return Qt::Key_A + (sym[0] - 'a');
    if (sym.size() == 1 && sym[0] >= '0' && sym[0] <= '9') return Qt::Key_0 + (sym[0] - '0');
    if (sym.size() == 4 && sym.rfind("KP_", 0) == 0 && sym[3] >= '0' && sym[3] <= '9')
        return (Qt::Key_0 + (sym[3] - '0')) | Qt::KeypadModifier;
    if (sym.size() >= 2 && sym[0] == 'F' && sym.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int n = std::stoi(sym.substr(1));
        // Qt's function keys run without a gap from F1 to F35; a number outside that falls through
        // to the table and ends as 0.
        if (n >= 1 && n <= 35) return Qt::Key_F1 + (n - 1);
    }
    for (const auto& [name, key] : kQtKeys)
        if (name == sym) return key;
    return 0;
}

}  // namespace

namespace keys {

int kdeKeys(std::optional<int64_t> key, int64_t mods) {
    // Which modifiers were asked for makes no difference here: any nonzero mods without a key give
    // the same chord, and no mods at all give 0.
    if (!key) return mods ? int(Qt::ControlModifier | Qt::AltModifier) | Qt::Key_Space : 0;
    const auto sym = keysymForMac(*key);
    const int base = sym ? qtKey(*sym) : 0;
    if (!base) return 0;
    // The base may already carry the keypad bit, so modifiers are only ORed in. With mods 3
    // (dictation key and Ctrl) a single Ctrl is added; with 10 (Ctrl and Shift) both are.
    int out = base;
    // The dictation key and Ctrl are one modifier to a desktop.
    if (mods & (modifier::ctrl | modifier::dictationKey)) out |= Qt::ControlModifier;
    if (mods & modifier::alt) out |= Qt::AltModifier;
    if (mods & modifier::shift) out |= Qt::ShiftModifier;
    if (mods & modifier::super) out |= Qt::MetaModifier;
    return out;
}

KdeShortcuts::KdeShortcuts(QDBusConnection bus, QString component, QString friendlyName, ShortcutSink sink,
                           QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      component_(std::move(component)),
      friendlyName_(std::move(friendlyName)),
      sink_(std::move(sink)) {
    // Has to come before the first bind, whose arguments hold lists of KeySequence.
    registerTypes();
    // The index doubles as the action's numeric value, so each slot's timer knows which action to
    // report as released.
    for (size_t i = 0; i < held_.size(); ++i) {
        QTimer& t = held_[i].release;
        t.setSingleShot(true);
        t.setInterval(kRepeatGapMs);
        connect(&t, &QTimer::timeout, this, [this, i] {
            // Cleared before the sink runs, so that a press arriving afterwards counts as a new
            // one.
            held_[i].down = false;
            if (sink_) sink_(ShortcutAction(i), false);
        });
    }
    bus_.connect(kService, kPath, kInterface, QStringLiteral("yourShortcutsChanged"), this,
                 SLOT(onShortcutsChanged(QDBusMessage)));
    watcher_ = std::make_unique<QDBusServiceWatcher>(kService, bus_, QDBusServiceWatcher::WatchForRegistration);
    // A service that has just started is given the stored bindings again. replace is false, so
    // keys it already keeps for an action stay. bind takes its vector by value, which makes
    // passing bindings_ itself sound: the copy exists before the member is overwritten.
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (!bindings_.empty()) bind(bindings_, false);
    });
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMs);
    // Started by finish when the service gave no answer; bind stops it, so an attempt begun for
    // another reason does not get a second one on top.
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (!bindings_.empty()) bind(bindings_, false);
    });
}

KdeShortcuts::~KdeShortcuts() {
    // Escape is given back before the program goes: left to the service, every application would lose it.
    if (escapeTaken_) setCancelKeys(false, true);
}

void KdeShortcuts::takeEscape(bool taken) {
    // Taking Escape needs a finished bind and a cancel action without keys of its own. Giving it
    // back has neither condition, so it works even while a new bind is under way.
    if (taken == escapeTaken_ || (taken && (!bound_ || triggers_.contains(QStringLiteral("cancel"))))) return;
    escapeTaken_ = taken;
    setCancelKeys(taken, false);
}

void KdeShortcuts::setCancelKeys(bool escape, bool wait) {
    const auto cancel = std::find_if(bindings_.begin(), bindings_.end(),
                                     [](const Binding& b) { return b.action == ShortcutAction::cancel; });
    // Without a cancel action among the bindings there is nothing to put Escape on, and no call is
    // made.
    if (cancel == bindings_.end()) return;
    // Left empty, the list unbinds cancel; the flags below make it replace the present keys in
    // either case.
    QList<KeySequence> keys;
    if (escape) keys.push_back({{Qt::Key_Escape, 0, 0, 0}});
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("setShortcutKeys"));
    m.setArguments({actionId(*cancel), QVariant::fromValue(keys), kSetPresent | kNoAutoloading});
    // The wait is used by the destructor, where the answer is awaited for at most a second so that
    // a silent service cannot hold up the exit for long.
    if (wait) bus_.call(m, QDBus::Block, 1000);
    else bus_.asyncCall(m, kAnswerMs);
}

bool KdeShortcuts::available(QDBusConnection bus) {
    // The order matters: interface() is null on a connection that is not up, so it is tested
    // before use. A failed query yields false.
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService).value();
}

// Indexes by the action's numeric value without a check, so the values must stay below held_'s
// size, 4. A further action needs a larger array.
KdeShortcuts::Held& KdeShortcuts::held(ShortcutAction action) { return held_[size_t(action)]; }

// Four strings in the service's order: component, action, and the readable name of each. The first
// two identify the action, and onShortcutsChanged picks them out of the same positions.
QStringList KdeShortcuts::actionId(const Binding& b) const {
    const std::string_view id = keys::actionId(b.action);
    return {component_, QString::fromUtf8(id.data(), qsizetype(id.size())), friendlyName_, b.description};
}

// What the service answered to one bind, gathered as its answers come.
struct KdeShortcuts::Answers {
    int waiting = 0;
    QString error;          // the first error answered
    bool noAnswer = false;  // ... because the service did not answer in time or is not on the bus
    QString path;           // the component's object
    std::vector<std::pair<ShortcutAction, QList<int>>> keys;  // what each action was bound to
    bool escapeLeft = false;  // cancel was found on Escape, as takeEscape leaves it
};

// Each reply's handler holds its own share of answers, which keeps the struct alive until the last
// reply even after bind has returned. Replies are handled from the event loop, so waiting cannot
// drop to 0 while bind is still sending: two bindings make 2 * 3 + 1 = 7 calls before the first is
// counted down.
void KdeShortcuts::call(const QString& method, QList<QVariant> arguments, const std::shared_ptr<Answers>& answers,
                        std::function<void(const QDBusMessage&)> take) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    m.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(m, kAnswerMs), this);
    ++answers->waiting;
    // Copied now and compared on arrival: if another bind has raised generation_ in between, the
    // reply is still counted but no longer leads to finish.
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation, answers, take = std::move(take)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    // The first error is kept, and with it the choice between retrying and giving
                    // up; later ones do not change either.
                    if (answers->error.isEmpty()) {
                        answers->error = reply.errorMessage();
                        // The bus's own errors (no reply, no such service, its start failed), not the service's.
                        answers->noAnswer = reply.errorName().startsWith(QLatin1String("org.freedesktop.DBus.Error."));
                    }
                } else if (take) {
                    take(reply);
                }
                if (--answers->waiting == 0 && generation == generation_) finish(*answers);
            });
}

void KdeShortcuts::bind(std::vector<Binding> bindings, bool replace) {
    // Stored for the service watcher and the retry timer, which bind again from here.
    bindings_ = std::move(bindings);
    // Nothing counts as bound until finish has read the answers, so takeEscape(true) is refused
    // meanwhile.
    bound_ = false;
    triggers_.clear();
    retry_.stop();
    ++generation_;
    // The calls go at once, in order, and the service answers them in that order; nothing waits for them here.
    const auto answers = std::make_shared<Answers>();
    for (const Binding& b : bindings_) {
        const QStringList id = actionId(b);
        // The action is registered before its keys are set, as the service has to know it first.
        call(QStringLiteral("doRegister"), {id}, answers, {});
        QList<KeySequence> proposal;
        if (b.keys) proposal.push_back({{b.keys, 0, 0, 0}});
        const QVariant keys = QVariant::fromValue(proposal);
        call(QStringLiteral("setShortcutKeys"), {id, keys, kIsDefault}, answers, {});
        // The flags are 2 | 4 = 6 when replacing and 2 otherwise. This reply, unlike the two
        // before it, is read: it tells the keys the action really ended up with, which may differ
        // from the proposal.
        call(QStringLiteral("setShortcutKeys"), {id, keys, replace ? kSetPresent | kNoAutoloading : kSetPresent}, answers,
             [answers, action = b.action](const QDBusMessage& reply) {
                 QList<int> keys = reply.arguments().isEmpty() ? QList<int>() : keysOf(reply.arguments().first());
                 // Escape on cancel is ours, taken for a dictation by a launch that ended before giving it back.
                 if (action == ShortcutAction::cancel && keys == QList<int>{Qt::Key_Escape}) {
                     // Reported as no keys, so that triggers_ does not show Escape as the user's
                     // choice and takeEscape can still take it later.
                     keys.clear();
                     answers->escapeLeft = true;
                 }
                 answers->keys.push_back({action, keys});
             });
    }
    // Asked last, after the actions are registered, for the object whose signals report presses.
    call(QStringLiteral("getComponent"), {component_}, answers, [answers](const QDBusMessage& reply) {
        answers->path = reply.arguments().isEmpty() ? QString() : reply.arguments().first().value<QDBusObjectPath>().path();
    });
}

void KdeShortcuts::finish(const Answers& answers) {
    if (!answers.error.isEmpty()) {
        if (answers.noAnswer) {
            // Silent or not there yet: asked again in a while, and at once when it comes on the bus.
            retry_.start();
            emit failed(QStringLiteral("KDE's global-shortcut service did not answer (") + answers.error +
                        QStringLiteral("): the shortcuts are bound once it does"));
        } else {
            emit failed(QStringLiteral("KDE's global-shortcut service did not take the shortcuts: ") + answers.error);
        }
        return;
    }
    if (answers.path.isEmpty()) {
        emit failed(QStringLiteral("KDE's global-shortcut service has no component for the shortcuts"));
        return;
    }
    // Subscriptions follow the component's object: on a new path the old ones are dropped first,
    // and on the same path they are left as they are.
    if (answers.path != componentPath_) {
        if (!componentPath_.isEmpty()) {
            bus_.disconnect(kService, componentPath_, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                            SLOT(onPressed(QString, QString, qlonglong)));
            bus_.disconnect(kService, componentPath_, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
                            SLOT(onReleased(QString, QString, qlonglong)));
        }
        componentPath_ = answers.path;
        bus_.connect(kService, componentPath_, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                     SLOT(onPressed(QString, QString, qlonglong)));
        bus_.connect(kService, componentPath_, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
                     SLOT(onReleased(QString, QString, qlonglong)));
    }
    for (const auto& [action, keys] : answers.keys) readBack(action, keys);
    // After any completed bind Escape counts as not taken, even if it was before; a dictation
    // still running needs takeEscape(true) again.
    escapeTaken_ = false;
    if (answers.escapeLeft) setCancelKeys(false, false);
    // The signals stay connected here, so keys the user assigns later still arrive through
    // onShortcutsChanged, which then sets bound_.
    if (triggers_.isEmpty()) {
        emit failed(QStringLiteral("KDE bound none of the shortcuts (other shortcuts hold their keys)"));
        return;
    }
    bound_ = true;
    emit triggersChanged();
}

// Removes the old entry first, so an action that lost its keys disappears from triggers_. Of
// several keys the first is shown, in Qt's portable text, which does not vary with the language.
void KdeShortcuts::readBack(ShortcutAction action, const QList<int>& keys) {
    const std::string_view id = keys::actionId(action);
    const QString name = QString::fromUtf8(id.data(), qsizetype(id.size()));
    triggers_.remove(name);
    if (keys.isEmpty()) return;
    triggers_.insert(name, QKeySequence(QKeyCombination::fromCombined(keys.first())).toString(QKeySequence::PortableText));
}

void KdeShortcuts::onPressed(const QString& component, const QString& action, qlonglong) {
    // The signal's component and action are matched by name; an action id that is not known is
    // ignored.
    if (component != component_) return;
    const auto known = actionFromId(action.toStdString());
    if (!known) return;
    Held& h = held(*known);
    // A repeat's press, right after its release: the key is still down.
    h.release.stop();
    // For a held key the sequence press, release, press reaches the sink as one press: the release
    // only started the timer, the second press stopped it, and down was still set.
    if (h.down) return;
    h.down = true;
    if (sink_) sink_(*known, true);
}

void KdeShortcuts::onReleased(const QString& component, const QString& action, qlonglong) {
    if (component != component_) return;
    const auto known = actionFromId(action.toStdString());
    // A release with no press before it is dropped, so the sink gets no release without its press.
    if (!known || !held(*known).down) return;
    // The sink hears of the release when this timer runs out, kRepeatGapMs later, unless onPressed
    // stops it.
    held(*known).release.start();
}

void KdeShortcuts::onShortcutsChanged(const QDBusMessage& signal) {
    const QList<QVariant> args = signal.arguments();
    // The signal carries the action's id list and then its new keys; anything shorter is ignored.
    if (args.size() < 2) return;
    const QStringList id = args.at(0).toStringList();
    if (id.size() < 2 || id.at(0) != component_) return;
    const auto known = actionFromId(id.at(1).toStdString());
    if (!known) return;
    readBack(*known, keysOf(args.at(1)));
    // Follows what is left: removing the last action's keys makes the whole unbound, and giving
    // one action keys makes it bound again without a new bind.
    bound_ = !triggers_.isEmpty();
    emit triggersChanged();
}

}  // namespace keys
