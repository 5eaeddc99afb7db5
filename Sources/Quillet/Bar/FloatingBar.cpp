#include "Quillet/Bar/FloatingBar.h"

#include <QAccessible>
#include <QCursor>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QMouseEvent>
#include <QPolygon>
#include <QScreen>
#include <QVariantAnimation>

#include "Platform/X11/WindowShape.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/DictationPill.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Toast.h"

namespace {

using Kind = PillPhase::Kind;

constexpr int fadeMs = 200, toastRadius = 10;
// Room around the notice for its shadow (it falls below the card).
constexpr QMargins shadowRoom(24, 24, 24, 32);

QRegion regionOf(const QPainterPath& path) { return QRegion(path.toFillPolygon().toPolygon()); }

}  // namespace

BarView::BarView(Dictation& dictation, bool animated, QWidget* parent)
    : QWidget(parent), dictation_(dictation), animated_(animated) {
    setFixedSize(width, height);
    // Transparent wherever nothing is painted, also when the view is drawn as a window of its own.
    setAttribute(Qt::WA_TranslucentBackground);
    pill_ = new DictationPill(dictation.phase(), dictation.levels(), this);
    pill_->onStop = [this] { stopAction(); };
    pill_->onCancel = [this] { dictation_.cancel(); };
    pill_->installEventFilter(this);

    connect(&dictation, &Dictation::phaseChanged, this, &BarView::syncPhase);
    connect(&dictation, &Dictation::toastChanged, this, &BarView::syncToast);
    connect(&dictation, &Dictation::levelsChanged, this,
            [this] { pill_->setLevels(dictation_.levels()); });
    connect(&dictation, &Dictation::announcement, this, &BarView::announce);
    syncPhase();
    syncToast();
}

void BarView::stopAction() {
    switch (dictation_.phase().kind) {
    case Kind::idle: dictation_.begin(Dictation::Mode::handsFree); break;
    case Kind::recording:
    case Kind::handsFree: dictation_.finish(); break;
    default: break;
    }
}

void BarView::idleAction() {
    if (dictation_.phase().kind == Kind::idle) dictation_.begin(Dictation::Mode::handsFree);
}

bool BarView::eventFilter(QObject* watched, QEvent* event) {
    // A click is a press and a release on the pill itself; its own buttons take theirs before it sees them.
    if (watched == pill_ && event->type() == QEvent::MouseButtonPress) {
        pressedOnPill_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    } else if (watched == pill_ && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const bool click = pressedOnPill_ && mouse->button() == Qt::LeftButton &&
                           pill_->rect().contains(mouse->position().toPoint());
        pressedOnPill_ = false;
        if (click) idleAction();
    }
    return QWidget::eventFilter(watched, event);
}

void BarView::syncPhase() {
    const PillPhase& phase = dictation_.phase();
    pill_->setLevels(dictation_.levels());
    pill_->setPhase(phase);
    Kit::setPlainToolTip(pill_, phase.kind == Kind::idle ? tr("Click to dictate hands-free") : QString());
    layoutPieces();
}

void BarView::syncToast() {
    const std::optional<ToastItem>& item = dictation_.toast();
    if (item == shown_) return;
    shown_ = item;
    if (!item) {
        // The leaving notice fades out on its own and takes no more clicks.
        if (toastHolder_) fade(toastHolder_, false);
        toastHolder_ = nullptr;
        toast_ = nullptr;
        layoutPieces();
        return;
    }
    const QString message = QString::fromStdString(item->message);
    const std::optional<QString> action = item->retryID ? std::optional(tr("Retry")) : std::nullopt;
    if (!toast_) {
        toastHolder_ = new QWidget(this);
        toastHolder_->setAttribute(Qt::WA_TranslucentBackground);
        toast_ = new Toast(item->kind, message, action, toastHolder_);
        toast_->action = [this] { dictation_.retryFromToast(); };
        pill_->raise();  // the pill sits over the notice's shadow
        layoutPieces();
        toastHolder_->show();
        fade(toastHolder_, true);
    } else {
        toast_->setKind(item->kind);
        toast_->setMessage(message);
        toast_->setActionTitle(action);
        layoutPieces();
    }
}

void BarView::announce(const QString& message) {
    // Assistive technologies hear every notice as an alert from the card that shows it.
    QWidget* source = toast_ ? static_cast<QWidget*>(toast_) : this;
    if (toast_) toast_->setAccessibleName(message);
    QAccessibleEvent alert(source, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

QRect BarView::toastRect() const {
    if (!toast_) return {};
    const QSize hint = toast_->sizeHint();
    const int w = std::min(toastMaxWidth, hint.width());
    const int h = toast_->hasHeightForWidth() ? toast_->heightForWidth(w) : hint.height();
    return {(width - w) / 2, pill_->y() - spacing - h, w, h};
}

void BarView::layoutPieces() {
    // Bottom up: the pill 4 above the bottom edge, centred; the notice 8 above it.
    pill_->move((width - pill_->width()) / 2, height - bottomPadding - pill_->height());
    if (toast_) {
        const QRect card = toastRect();
        toastHolder_->setGeometry(card.marginsAdded(shadowRoom));
        toast_->setGeometry(QRect(QPoint(shadowRoom.left(), shadowRoom.top()), card.size()));
    }
    emit shapeChanged();
}

void BarView::fade(QWidget* holder, bool in) {
    if (!animated_) {
        if (!in) holder->deleteLater();
        return;
    }
    // Qt cannot draw an effect inside another one (both take the same painter): the card's own shadow
    // rests while the holder fades.
    const auto shadows = [holder](bool on) {
        for (QWidget* child : holder->findChildren<QWidget*>())
            if (QGraphicsEffect* shadow = child->graphicsEffect()) shadow->setEnabled(on);
    };
    shadows(false);
    auto* effect = new QGraphicsOpacityEffect(holder);
    effect->setOpacity(in ? 0.0 : 1.0);
    holder->setGraphicsEffect(effect);
    auto* animation = new QVariantAnimation(holder);
    animation->setDuration(fadeMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(in ? 0.0 : 1.0);
    animation->setEndValue(in ? 1.0 : 0.0);
    connect(animation, &QVariantAnimation::valueChanged, effect,
            [effect](const QVariant& v) { effect->setOpacity(v.toDouble()); });
    connect(animation, &QVariantAnimation::finished, holder, [holder, in, shadows] {
        // At rest the card draws without the extra layer, with its own shadow.
        if (in) {
            holder->setGraphicsEffect(nullptr);
            shadows(true);
        } else {
            holder->deleteLater();
        }
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QRegion BarView::hitRegion() const {
    QRegion region(pill_->geometry());
    if (toast_) region += toastRect();
    return region;
}

QRegion BarView::paintedRegion() const {
    QRegion region = regionOf(Kit::capsule(QRectF(pill_->geometry())));
    if (toast_) region += regionOf(Kit::roundedRect(QRectF(toastRect()), toastRadius));
    return region;
}

BarPanel::BarPanel(Dictation& dictation, bool animated)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           // Override-redirect: on every desktop, above full-screen windows, and never given
                           // the focus, with or without a window manager's help.
                           Qt::X11BypassWindowManagerHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    // The panel is never the active window, and Qt shows tooltips only for active windows otherwise.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Tavro bar"));
    setFixedSize(BarView::width, BarView::height);
    view_ = new BarView(dictation, animated, this);
    connect(view_, &BarView::shapeChanged, this, &BarPanel::applyShape);
    place();
    show();
}

void BarPanel::place() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect visible = screen->availableGeometry();
    // QRect::bottom() is one pixel short of the edge: count from y + height.
    move(visible.x() + visible.width() / 2 - width() / 2, visible.y() + visible.height() - 8 - height());
}

bool BarPanel::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A new native window (first show, or recreated) starts with the whole rectangle taking input.
    if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) applyShape();
    return handled;
}

void BarPanel::applyShape() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !testAttribute(Qt::WA_WState_Created)) return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    const qreal scale = devicePixelRatioF();
    const auto rects = [scale](const QRegion& region) {
        std::vector<x11::ShapeRect> out;
        for (const QRect& r : region) {
            const QRect px(QPoint(qRound(r.x() * scale), qRound(r.y() * scale)),
                           QPoint(qRound((r.x() + r.width()) * scale) - 1, qRound((r.y() + r.height()) * scale) - 1));
            out.push_back({int16_t(px.x()), int16_t(px.y()), uint16_t(px.width()), uint16_t(px.height())});
        }
        return out;
    };
    // Qt's connection talks to the default screen; a second X screen ("zaphod" set-ups) is not looked at.
    const bool composited = x11::compositorRunning(x11->connection(), 0);
    x11::setWindowShape(x11->connection(), uint32_t(winId()), rects(view_->hitRegion()),
                        composited ? std::nullopt : std::optional(rects(view_->paintedRegion())));
}
