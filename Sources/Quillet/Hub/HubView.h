#pragma once
// The main window's content: the sidebar (brand header, one entry per page, the privacy-mode badge, the
// Settings entry) and the selected page in a scroll column, or, until onboarding is finished, the
// onboarding flow alone.
//
//   HubView view(services, HubState::shared(), [](HubServices& s, QWidget* parent) {
//       return new OnboardingView(s, parent);
//   });
//
// Each change of HubState's page builds that page afresh (the old one is deleted), so a page starts with
// its own initial state every time it is shown. The onboarding flow is built only while Prefs.onboarded
// is false and deleted the moment it turns true, so its timers and microphone test stop with it.
// Pages come from makeHubPage (HubPages.h). While it shows, and before each page is built, the store reads
// again what another program changed in the file, so the lists show what the file holds.

#include <QTimer>
#include <QWidget>
#include <functional>

#include "Quillet/Hub/HubPage.h"

class HubState;
class ModePill;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class SidebarItem;
struct HubServices;

class HubView : public QWidget {
    Q_OBJECT
public:
    // Builds the onboarding flow (parented to `parent`). Empty: a plain placeholder.
    using OnboardingFactory = std::function<QWidget*(HubServices& services, QWidget* parent)>;

    static constexpr int sidebarWidth = 200;
    static constexpr int columnMaxWidth = 964;  // the page column, its padding included
    static constexpr QSize minimumContentSize{760, 520};

    HubView(HubServices& services, HubState& state, OnboardingFactory makeOnboarding = {}, QWidget* parent = nullptr);
    ~HubView() override;

    // The page on show; null while onboarding shows.
    QWidget* page() const { return page_; }
    // The onboarding flow; null once onboarded.
    QWidget* onboarding() const { return onboarding_; }
    // The sidebar entry of `page`.
    SidebarItem* item(HubPage page) const;
    ModePill* modeBadge() const { return modePill_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The padded page column inside the scroll area.
    QWidget* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Tab walks the sidebar, then the page, in the order they show (Kit::moveFocus).
    bool focusNextPrevChild(bool next) override;

private:
    void syncOnboarding();
    void showPage();
    QWidget* buildSidebar();

    HubServices& services_;
    HubState& state_;
    OnboardingFactory makeOnboarding_;
    QStackedLayout* stack_;
    QWidget* hub_;
    QWidget* onboarding_ = nullptr;
    QScrollArea* scroll_;
    QWidget* column_;
    QVBoxLayout* columnLayout_;
    QWidget* page_ = nullptr;
    ModePill* modePill_ = nullptr;
    std::vector<SidebarItem*> items_;  // in HubPage order
    QTimer follow_;  // while shown: the store follows other programs' changes to the file
};
