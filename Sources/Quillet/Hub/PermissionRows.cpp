/*
 * Shows the microphone and keyboard permissions as two rows and keeps them current while they are
 * on screen. A timer calls tick(), which asks the probe for new answers and calls sync() to draw
 * the cached ones; the probe's changed() signal calls sync() again when an answer differs. sync()
 * works out each row's look and text, with keyboardState() adding what Wayland needs for pasting,
 * and present() applies them. The grant remembered by sync() decides what the keyboard button does
 * on the next click.
 */
#include "Quillet/Hub/PermissionRows.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

PermissionRows::PermissionRows(HubServices& services, QWidget* parent)
    : QWidget(parent), probe_(services.permissions), wayland_(services.waylandPaster) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    mic_ = makeRow(tr("Microphone"), tr("To hear you."), tr("Allow"));
    keyboard_ = makeRow(tr("Keyboard access"), tr("To notice your shortcut and paste into other apps."), tr("Try again"));
    column->addWidget(mic_.box);
    column->addWidget(keyboard_.box);

    connect(mic_.action, &QPushButton::clicked, this, [this] {
        if (!probe_) return;
        // The hint appears at once through sync() when no settings program could be opened, and
        // goes when sync() next finds the microphone granted.
        micHint_ = !probe_->openSoundSettings();
        probe_->refresh();
        sync();
    });
    connect(keyboard_.action, &QPushButton::clicked, this, [this] {
        // Set only by the last sync(), which also chose the button's text, so the click does what
        // the button says. It stays empty without a Wayland paster, so the pointer is not null in
        // this branch.
        if (keyboardGrant_ == WaylandPaster::Keyboard::portalNeedsGrant) {
            // The desktop shows its own dialog; the row follows its answer.
            wayland_->askForKeyboard();
            return;
        }
        if (probe_) probe_->startKeyboard();
    });
    if (probe_) connect(probe_.get(), &PermissionProbe::changed, this, &PermissionRows::sync);

    // Only set up here: showEvent() starts it and hideEvent() stops it, so hidden rows cause no
    // probing.
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &PermissionRows::tick);
    if (probe_) probe_->refresh();
    sync();
}

// The returned Row holds plain pointers; the widgets belong to the box, and the box to this
// widget. `detail_` keeps the row's default sentence, since the label itself is overwritten by
// reasons and hints.
PermissionRows::Row PermissionRows::makeRow(const QString& title, const QString& detail, const QString& action) {
    Row row;
    row.title = title;
    row.detail_ = detail;
    row.box = new QWidget(this);
    Kit::setAccessible(row.box, QAccessible::Grouping);
    auto* line = new QHBoxLayout(row.box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    row.symbol = new SymbolView(QStringLiteral("exclamationmark.circle"), 16, Theme::warning, row.box);
    line->addWidget(row.symbol, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(new Text(title, Theme::sm(), Theme::text, row.box));
    row.detail = new Text(detail, Theme::xs(), Theme::textMuted, row.box);
    row.detail->setWrap(true);
    texts->addWidget(row.detail);
    line->addLayout(texts, 1);
    row.allowed = new Text(tr("Allowed"), Theme::xs(), Theme::textMuted, row.box);
    line->addWidget(row.allowed, 0, Qt::AlignVCenter);
    row.action = new AppButton(action, {.variant = AppButtonStyle::Variant::secondary, .small = true}, row.box);
    line->addWidget(row.action, 0, Qt::AlignVCenter);
    return row;
}

void PermissionRows::tick() {
    // The answer usually arrives after this returns, so the sync() below draws the cached one.
    // That call is still needed: the Wayland paster's grant is read in sync() and is no part of
    // the probe's answers, so changed() would not report it.
    if (probe_) probe_->refresh();
    sync();
}

void PermissionRows::showEvent(QShowEvent* event) {
    timer_->start();
    // Asks at once instead of leaving old answers on screen for the first second.
    tick();
    QWidget::showEvent(event);
}

void PermissionRows::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void PermissionRows::present(Row& row, KeyboardState::Look look, const QString& detail) {
    using Look = KeyboardState::Look;
    const bool granted = look == Look::allowed;
    row.symbol->setSymbol(granted               ? QStringLiteral("checkmark.circle.fill")
                          : look == Look::note ? QStringLiteral("info.circle")
                                               : QStringLiteral("exclamationmark.circle"));
    row.symbol->setColor(granted ? Theme::success : look == Look::note ? Theme::textMuted : Theme::warning);
    row.detail->setText(detail);
    row.allowed->setVisible(granted);
    // The button belongs to a warning alone and the "Allowed" label to a grant alone; a note shows
    // neither, as there is nothing to press.
    row.action->setVisible(look == Look::warning);
    // One element for assistive technologies, as it reads: title, detail, state. The button stays
    // reachable on its own.
    row.box->setAccessibleName(row.title + QStringLiteral(", ") + detail + QStringLiteral(", ") +
                               (granted ? tr("Allowed") : tr("Not allowed")));
}

// Shortcuts come first: while the probe refuses, its reason stands and the paste is not looked at,
// so `grant` stays empty. Only a granted probe with a paster goes on to the second half, which can
// turn the look back to a warning or a note.
PermissionRows::KeyboardState PermissionRows::keyboardState(const PermissionProbe::Access& keyboard,
                                                            WaylandPaster* wayland) {
    using Look = KeyboardState::Look;
    KeyboardState state;
    state.look = keyboard.granted ? Look::allowed : Look::warning;
    if (!keyboard.granted) state.detail = keyboard.reason;
    state.action = keyboard.action.isEmpty() ? tr("Try again") : keyboard.action;
    // On Wayland the shortcuts are not all: once they work, the paste needs something that may type for the
    // program. The button asks the desktop for that grant only while the shortcuts need nothing more.
    if (!keyboard.granted || !wayland) return state;
    state.grant = wayland->keyboard();
    if (state.grant == WaylandPaster::Keyboard::portalNeedsGrant) {
        state.look = Look::warning;
        state.detail = tr("To paste into other apps, Tavro needs your desktop to let it use the keyboard.");
        state.action = tr("Allow");
    } else if (state.grant == WaylandPaster::Keyboard::portalGranted && wayland->keyboardOnlyWhileRunning()) {
        // The look stays "allowed" here; only the sentence changes. Grants that match no branch
        // keep an empty detail, and the row shows its own.
        state.detail = tr("Allowed until Tavro quits: this desktop can't keep the permission, so it asks again at "
                          "each launch and shows that Tavro may type meanwhile.");
    } else if (state.grant == WaylandPaster::Keyboard::none) {
        state.look = Look::note;
        state.detail = tr("This desktop lets no app type into another: each dictation waits on the clipboard for "
                          "Ctrl+V.");
    }
    return state;
}

void PermissionRows::sync() {
    const PermissionProbe::Access mic = probe_ ? probe_->microphone() : PermissionProbe::Access{};
    const PermissionProbe::Access keyboard = probe_ ? probe_->keyboard() : PermissionProbe::Access{};
    if (mic.granted) micHint_ = false;
    QString micDetail = mic_.detail_;
    // Later lines win: the row's own sentence, then the probe's reason, then the hint. With no
    // microphone and no settings program to open, the hint replaces "No microphone is connected."
    if (!mic.granted && !mic.reason.isEmpty()) micDetail = mic.reason;
    if (micHint_) micDetail = tr("Connect a microphone, then choose it in your desktop's sound settings.");
    present(mic_, mic.granted ? KeyboardState::Look::allowed : KeyboardState::Look::warning, micDetail);
    const KeyboardState state = keyboardState(keyboard, wayland_);
    keyboardGrant_ = state.grant;
    keyboard_.action->setText(state.action);
    present(keyboard_, state.look, state.detail.isEmpty() ? keyboard_.detail_ : state.detail);
}
