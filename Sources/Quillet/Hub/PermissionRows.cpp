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
        micHint_ = !probe_->openSoundSettings();
        probe_->refresh();
        sync();
    });
    connect(keyboard_.action, &QPushButton::clicked, this, [this] {
        if (keyboardGrant_ == WaylandPaster::Keyboard::portalNeedsGrant) {
            // The desktop shows its own dialog; the row follows its answer.
            wayland_->askForKeyboard();
            return;
        }
        if (probe_) probe_->startKeyboard();
    });
    if (probe_) connect(probe_.get(), &PermissionProbe::changed, this, &PermissionRows::sync);

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &PermissionRows::tick);
    if (probe_) probe_->refresh();
    sync();
}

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
    if (probe_) probe_->refresh();
    sync();
}

void PermissionRows::showEvent(QShowEvent* event) {
    timer_->start();
    tick();
    QWidget::showEvent(event);
}

void PermissionRows::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

void PermissionRows::present(Row& row, bool granted, const QString& detail) {
    row.symbol->setSymbol(granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle"));
    row.symbol->setColor(granted ? Theme::success : Theme::warning);
    row.detail->setText(detail);
    row.allowed->setVisible(granted);
    row.action->setVisible(!granted);
    // One element for assistive technologies, as it reads: title, detail, state. The button stays
    // reachable on its own.
    row.box->setAccessibleName(row.title + QStringLiteral(", ") + detail + QStringLiteral(", ") +
                               (granted ? tr("Allowed") : tr("Not allowed")));
}

void PermissionRows::sync() {
    const PermissionProbe::Access mic = probe_ ? probe_->microphone() : PermissionProbe::Access{};
    const PermissionProbe::Access keyboard = probe_ ? probe_->keyboard() : PermissionProbe::Access{};
    if (mic.granted) micHint_ = false;
    QString micDetail = mic_.detail_;
    if (!mic.granted && !mic.reason.isEmpty()) micDetail = mic.reason;
    if (micHint_) micDetail = tr("Connect a microphone, then choose it in your desktop's sound settings.");
    present(mic_, mic.granted, micDetail);
    QString keyboardDetail = keyboard.granted || keyboard.reason.isEmpty() ? keyboard_.detail_ : keyboard.reason;
    QString keyboardAction = keyboard.action.isEmpty() ? tr("Try again") : keyboard.action;
    bool keyboardGranted = keyboard.granted;
    // On Wayland the shortcuts are not all: once they work, the paste needs something that may type for the
    // program. The button asks the desktop for that grant only while the shortcuts need nothing more.
    keyboardGrant_ = keyboardGranted && wayland_ ? std::optional(wayland_->keyboard()) : std::nullopt;
    if (keyboardGrant_ == WaylandPaster::Keyboard::portalNeedsGrant) {
        keyboardGranted = false;
        keyboardDetail = tr("To paste into other apps, Tavro needs your desktop to let it use the keyboard.");
        keyboardAction = tr("Allow");
    } else if (keyboardGrant_ == WaylandPaster::Keyboard::portalGranted && wayland_->keyboardOnlyWhileRunning()) {
        keyboardDetail = tr("Allowed until Tavro quits: this desktop can't keep the permission, so it asks again at "
                            "each launch and shows that Tavro may type meanwhile.");
    } else if (keyboardGrant_ == WaylandPaster::Keyboard::none) {
        keyboardGranted = false;
        keyboardDetail = tr("This desktop lets no app type into another: each dictation waits on the clipboard for "
                            "Ctrl+V.");
    }
    keyboard_.action->setText(keyboardAction);
    present(keyboard_, keyboardGranted, keyboardDetail);
}
