#pragma once
// The floating bar: a small transparent window at the bottom centre of the screen that shows the dictation
// pill (idle, recording with its level meter, hands-free with its buttons, processing) and, above it, the
// controller's current notice. It never takes the keyboard focus, so dictating, pasting and typing go on in
// the application in front.
//
//   BarPanel bar;                      // placed and shown at once, for Dictation::shared()
//   connect(screens, ..., [&] { bar.place(); });
//
// `BarView` is the content: it follows the controller's phase, notice and levels. A click on the idle pill
// starts a hands-free dictation; the notice's Retry re-runs the failed dictation it names.
//
// On X11 only the pill and the notice take mouse input (the window's input region), so the transparent
// rest of the window never blocks clicks meant for what lies behind it; without a compositor the window
// is also cut to those shapes, since its transparent pixels would show black.

#include <QRegion>
#include <QWidget>

#include "Quillet/Dictation/Dictation.h"

class DictationPill;
class Toast;
class QVariantAnimation;

class BarView : public QWidget {
    Q_OBJECT
public:
    // The view's fixed size, and the room below the pill, between pill and notice, and the notice's widest.
    static constexpr int width = 420, height = 140, bottomPadding = 4, spacing = 8, toastMaxWidth = 380;

    // `animated` false shows every change at once (renders and tests that look at a still picture).
    explicit BarView(Dictation& dictation, bool animated = true, QWidget* parent = nullptr);

    DictationPill* pill() const { return pill_; }
    // The notice on show, or null without one (a notice fading out no longer counts).
    Toast* toast() const { return toast_; }

    // Where the view takes clicks: the pill's and the notice's rectangles.
    QRegion hitRegion() const;
    // Where the view draws: the pill's capsule and the notice's card, without their soft edges.
    QRegion paintedRegion() const;

    // The pill's stop button: starts a hands-free dictation while idle, finishes a recording.
    void stopAction();
    // A click on the pill: starts a hands-free dictation, only while idle.
    void idleAction();

signals:
    // The pill or the notice moved, grew, came or went.
    void shapeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void syncPhase();
    void syncToast();
    void announce(const QString& message);
    void layoutPieces();
    void fade(QWidget* holder, bool in);
    QRect toastRect() const;

    Dictation& dictation_;
    bool animated_;
    DictationPill* pill_;
    QWidget* toastHolder_ = nullptr;  // the notice with room for its shadow, faded as one
    Toast* toast_ = nullptr;
    std::optional<ToastItem> shown_;
    bool pressedOnPill_ = false;
};

class BarPanel : public QWidget {
    Q_OBJECT
public:
    // Sets the window up, places it and shows it without activating anything.
    explicit BarPanel(Dictation& dictation = Dictation::shared(), bool animated = true);

    BarView* view() const { return view_; }

    // Moves the panel to the bottom centre of the visible area of the screen under the pointer (else the
    // primary screen; with no screen at all it stays where it is).
    void place();

protected:
    bool event(QEvent* event) override;

private:
    void applyShape();

    BarView* view_;
};
