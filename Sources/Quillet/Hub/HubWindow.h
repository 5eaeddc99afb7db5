#pragma once
// The main window: HubView in a normal, resizable top-level window titled with the product name and its
// release stage ("Tavro Beta"), 920 × 620 at first, centred on the screen, no smaller than its content
// allows (760 × 520), except on a screen too small for that (or at a large scale factor): there it opens
// no larger than the screen's available area, frame included, and its pages scroll. Closing it only hides it: the next open() shows the same window, on the page and
// in the state it had. The program keeps exactly one.
//
// A quit asks first while a form holds what the user typed and has not saved (a sheet half filled in, which
// a close keeps): the window comes to the front with it, and a question over it.
//
//   HubWindow* hub = new HubWindow(services, HubState::shared(), makeOnboarding);
//   hub->open();

#include <QPointer>
#include <QWidget>

#include <functional>

#include "Quillet/Hub/HubView.h"
#include "Quillet/Primitives/Sheet.h"

class HubWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize initialSize{920, 620};

    HubWindow(HubServices& services, HubState& state, HubView::OnboardingFactory makeOnboarding = {},
              QWidget* parent = nullptr);

    // The window title: the product name, and its release stage when it has one.
    static QString title();

    HubView* view() const { return view_; }
    // Shows the window (centred the first time), raised and active.
    void open();
    // Runs `quit` at once when no open form holds an edit; otherwise shows the window and asks, and runs
    // it only once the user chooses to quit. A second call while the question shows brings it up again.
    void quitAsking(std::function<void()> quit);
    // The question quitAsking shows; null when none shows.
    ConfirmSheet* quitQuestion() const { return quitQuestion_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // Until the window manager has framed the window: what its title bar and borders may take.
    static constexpr int guessedTitleBar = 40, guessedBorder = 4;
    // Sizes and centres the window, frame included, inside `room`.
    void fitInto(const QRect& room);

    HubView* view_;
    QPointer<ConfirmSheet> quitQuestion_;
    bool placed_ = false;
    bool fitted_ = false;
    bool checkedFrame_ = false;
};
