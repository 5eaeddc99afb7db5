#pragma once
// The main window: HubView in a normal, resizable top-level window titled with the product name and its
// release stage ("Tavro Beta"), 920 × 620 at first, centred on the screen, no smaller than its content
// allows (760 × 520). Closing it only hides it: the next open() shows the same window, on the page and
// in the state it had. The program keeps exactly one.
//
//   HubWindow* hub = new HubWindow(services, HubState::shared(), makeOnboarding);
//   hub->open();

#include <QWidget>

#include "Quillet/Hub/HubView.h"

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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    HubView* view_;
    bool placed_ = false;
};
