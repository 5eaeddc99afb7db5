/*
 * Builds a small notice card: a symbol, a wrapping message and an optional action button in a row,
 * over a painted rounded box with a shadow. The setters store their value and then call sync(),
 * which brings the child widgets, the accessible name and the card's size into line with the
 * stored state. The button exists only while there is an action title.
 */
#include "Quillet/Primitives/Toast.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {
const Theme::Color& colorFor(ToastKind kind) {
    switch (kind) {
    case ToastKind::info: return Theme::textMuted;
    case ToastKind::error: return Theme::danger;
    case ToastKind::success: return Theme::success;
    }
    // Reached only by a kind without a case above, which gets the info colour.
    return Theme::textMuted;
}
}  // namespace

QString Toast::symbolFor(Kind kind) {
    switch (kind) {
    case Kind::info: return QStringLiteral("info.circle.fill");
    case Kind::error: return QStringLiteral("exclamationmark.triangle.fill");
    case Kind::success: return QStringLiteral("checkmark.circle.fill");
    }
    return {};
}

Toast::Toast(QWidget* parent) : Toast(Kind::info, QString(), std::nullopt, parent) {}

Toast::Toast(Kind kind, const QString& message, std::optional<QString> actionTitle, QWidget* parent)
    : QWidget(parent), kind_(kind), message_(message), actionTitle_(std::move(actionTitle)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    symbol_ = new SymbolView(symbolFor(kind), 15, colorFor(kind), this);
    text_ = new Text(message, Theme::sm(), Theme::text, this);
    text_->setWrap(true);  // a long message takes a second line in a narrow card
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 46));  // 18 %
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    setGraphicsEffect(shadow);
    Kit::setAccessible(this, QAccessible::AlertMessage);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Runs last because it uses the row, symbol_ and text_; it also creates the button when a
    // title was given.
    sync();
}

void Toast::setKind(Kind kind) {
    kind_ = kind;
    sync();
}

void Toast::setMessage(const QString& message) {
    message_ = message;
    sync();
}

void Toast::setActionTitle(std::optional<QString> title) {
    actionTitle_ = std::move(title);
    sync();
}

void Toast::sync() {
    symbol_->setSymbol(symbolFor(kind_));
    symbol_->setColor(colorFor(kind_));
    text_->setText(message_);
    setAccessibleName(message_);
    if (actionTitle_ && !button_) {
        button_ = new AppButton(*actionTitle_, {.variant = AppButtonStyle::Variant::secondary, .small = true}, this);
        // `action` is looked up at the click, so it can be set or replaced after the button is
        // built; while it is empty a click does nothing.
        connect(button_, &QAbstractButton::clicked, this, [this] {
            if (action) action();
        });
        static_cast<QHBoxLayout*>(layout())->addWidget(button_, 0, Qt::AlignVCenter);
    } else if (!actionTitle_ && button_) {
        // The title may be cleared from the button's own click (Retry clears the notice): delete it later.
        button_->hide();
        button_->deleteLater();
        // Forgetting the pointer at once lets a later sync() with a title build a new button
        // instead of reusing the one awaiting deletion.
        button_ = nullptr;
    }
    if (button_) button_->setText(*actionTitle_);
    // The new contents may need another size. Text caps its wrapped width hint at 360 px, so a 500
    // px message asks for 360 and wraps.
    adjustSize();
    update();
}

void Toast::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Kit::fillRounded(p, rect(), 10, Theme::bg(this));
    Kit::outlineInside(p, rect(), 10, 1, Theme::border(this));
}
