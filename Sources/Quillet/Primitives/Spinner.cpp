/*
 * Draws twelve spokes around the widget's centre and moves the brightest on by one at each timer
 * tick. The timer runs from the show event to the hide event; a tick changes only step_ and asks
 * for a repaint, which works out each spoke's fade from it.
 */
#include "Quillet/Primitives/Spinner.h"

#include <QPainter>
#include <QTimerEvent>
#include <cmath>

#include "Quillet/Primitives/Accessible.h"

namespace {
constexpr int spokes = 12;
}

Spinner::Spinner(int side, const Theme::Color& color, QWidget* parent) : QWidget(parent), color_(color) {
    setFixedSize(side, side);
    Kit::setAccessible(this, QAccessible::Animation);
    setAccessibleName(tr("In progress"));
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // In whole numbers 1000 / 12 is 83 ms, so a full turn takes about a second.
    if (!window()->testAttribute(Qt::WA_DontShowOnScreen)) timer_.start(1000 / spokes, this);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void Spinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    step_ = (step_ + 1) % spokes;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const QColor base = color_(this);
    for (int i = 0; i < spokes; ++i) {
        // The spoke at `step_` is brightest; the ones behind it fade.
        const int age = (step_ - i + spokes) % spokes;
        // Age runs from 0 to 11, so the alpha falls from 1.0 to 1.0 - 11 * 0.07 = 0.23 and no
        // spoke vanishes.
        QColor c = base;
        c.setAlphaF(static_cast<float>(1.0 - age * 0.07));
        p.setPen(QPen(c, side * 0.1, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(i * 360.0 / spokes);
        p.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        p.restore();
    }
}
