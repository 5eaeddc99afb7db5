/*
 * Shows one dictation phase at a time in a painted capsule. The constructor makes the pieces of
 * all phases once; after that setPhase() and setLevels() store their value and call sync(), which
 * shows the pieces of the current phase, fixes the pill's size and places them by hand, as there
 * is no layout. paintEvent() draws only the capsule behind them. Clicks on the two buttons go out
 * through onCancel and onStop.
 */
#include "Quillet/Primitives/DictationPill.h"

#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/LevelMeter.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Spinner.h"
#include "Quillet/Primitives/Symbol.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

constexpr int pillHeight = 34, pillWidth = 132, handsFreeLevels = 12, spacing = 8, errorPadding = 12, errorSymbol = 12;

// The circular buttons of the hands-free phase: a bar-coloured symbol on a white disc.
class PillButton : public KitButton {
public:
    PillButton(const QString& symbol, QWidget* parent) : KitButton(parent), symbol_(symbol) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Set before anything is drawn, so the disc and the symbol fade together while the button
        // is pressed.
        if (isDown()) p.setOpacity(0.75);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::onBar(this));
        p.drawEllipse(rect());
        // The symbols' bold face at 9 points: a heavier line on a slightly larger grid.
        Kit::drawSymbol(p, symbol_, QRectF(4, 4, 12, 12), Theme::bar(this), 1.8);
        if (hasFocus() && Kit::focusVisible(this)) {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(Theme::accent.resolve(true), 2));
            // The pen is 2 wide and centred on its path, so an inset of 1 keeps the whole ring
            // inside the button.
            p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }

private:
    QString symbol_;
};

}  // namespace

DictationPill::DictationPill(QWidget* parent) : DictationPill(Phase::idle(), {}, parent) {}

DictationPill::DictationPill(Phase phase, std::vector<double> levels, QWidget* parent)
    : QWidget(parent), phase_(std::move(phase)), levels_(std::move(levels)) {
    meter_ = new LevelMeter({}, Theme::onBar, 16, this);
    cancel_ = pillButton("xmark", tr("Cancel dictation"), &DictationPill::onCancel);
    stop_ = pillButton("stop.fill", tr("Stop and paste"), &DictationPill::onStop);
    meter_->setObjectName(QStringLiteral("meter"));
    cancel_->setObjectName(QStringLiteral("cancel"));
    stop_->setObjectName(QStringLiteral("stop"));
    spinner_ = new Spinner(16, Theme::onBar, this);
    errorSymbol_ = new SymbolView("exclamationmark.triangle.fill", errorSymbol, Theme::onBar, this);
    errorText_ = new Text(QString(), Theme::xs(), Theme::onBar, this);
    Kit::setAccessible(this, QAccessible::Grouping);
    // Comes last because sync() touches every piece made above.
    sync();
}

KitButton* DictationPill::pillButton(const QString& symbol, const QString& label,
                                     std::function<void()> DictationPill::*action) {
    auto* button = new PillButton(symbol, this);
    button->setAccessibleName(label);
    Kit::setPlainToolTip(button, label);
    connect(button, &QAbstractButton::clicked, this, [this, action] {
        // The member is read at the click, not when the button is made, so a callback assigned
        // later is the one that runs. An empty function is skipped.
        if (const auto& f = this->*action) f();
    });
    return button;
}

void DictationPill::setPhase(Phase phase) {
    // An equal phase changes nothing, so the pieces are not placed again.
    if (phase == phase_) return;
    phase_ = std::move(phase);
    sync();
}

void DictationPill::setLevels(std::vector<double> levels) {
    // Kept in every phase, even one without a meter, so the levels are there when a phase that
    // shows them begins.
    levels_ = std::move(levels);
    sync();
}

void DictationPill::sync() {
    using Kind = Phase::Kind;
    const Kind kind = phase_.kind;
    // Visibility is settled for all pieces first, so each case below only has to size the pill and
    // place what it shows.
    meter_->setVisible(kind == Kind::recording || kind == Kind::handsFree);
    cancel_->setVisible(kind == Kind::handsFree);
    stop_->setVisible(kind == Kind::handsFree);
    spinner_->setVisible(kind == Kind::processing);
    errorSymbol_->setVisible(kind == Kind::error);
    errorText_->setVisible(kind == Kind::error);

    switch (kind) {
    case Kind::idle:
        setFixedSize(40, 8);
        setAccessibleName(tr("Dictation ready"));
        break;
    case Kind::recording:
    case Kind::handsFree: {
        setFixedSize(pillWidth, pillHeight);
        setAccessibleName(tr("Listening"));
        std::vector<double> shown = levels_;
        // Levels run oldest first, so cutting 20 of them to 12 drops the newest 8. Only the copy
        // is cut: levels_ stays whole for the recording phase.
        if (kind == Kind::handsFree && shown.size() > handsFreeLevels) shown.resize(handsFreeLevels);  // the oldest
        meter_->setLevels(std::move(shown));
        // Read after setLevels(), so the placing below uses the width the meter has with these
        // levels.
        const int meterWidth = meter_->width();
        if (kind == Kind::recording) {
            meter_->move((pillWidth - meterWidth) / 2, (pillHeight - meter_->height()) / 2);
        } else {
            // Button, gap, meter, gap, button, centred as one row. A meter 48 wide gives a row of
            // 104, so the cancel button starts at 14, the meter at 42 and the stop button at 98,
            // which leaves 14 free on the right.
            const int row = 20 + spacing + meterWidth + spacing + 20;
            const int left = (pillWidth - row) / 2;
            cancel_->move(left, (pillHeight - 20) / 2);
            meter_->move(left + 20 + spacing, (pillHeight - meter_->height()) / 2);
            stop_->move(left + 20 + spacing + meterWidth + spacing, (pillHeight - 20) / 2);
        }
        break;
    }
    case Kind::processing:
        setFixedSize(pillWidth, pillHeight);
        setAccessibleName(tr("Transcribing"));
        spinner_->move((pillWidth - spinner_->width()) / 2, (pillHeight - spinner_->height()) / 2);
        break;
    case Kind::error: {
        const QString message = QString::fromStdString(phase_.message);
        // Set before the size hint is read, because the pill's width is built from it: a text 100
        // wide gives 12 + 12 + 5 + 100 + 12 = 141.
        errorText_->setText(message);
        const QSize text = errorText_->sizeHint();
        setFixedSize(errorPadding + errorSymbol + 5 + text.width() + errorPadding, pillHeight);
        setAccessibleName(message);
        errorSymbol_->move(errorPadding, (pillHeight - errorSymbol) / 2);
        errorText_->setGeometry(errorPadding + errorSymbol + 5, (pillHeight - text.height()) / 2, text.width(), text.height());
        break;
    }
    }
    update();
}

void DictationPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r = rect();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::bar(this));
    p.drawPath(Kit::capsule(r));
    QColor edge = Theme::onBar(this);
    edge.setAlphaF(0.25f);
    p.setPen(QPen(edge, 1));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen's width, so the one-pixel edge falls wholly inside the widget.
    p.drawPath(Kit::capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
}
