#pragma once
// An entry of the main window's sidebar: a symbol and a title, highlighted while its page shows.
//
//   auto* home = new SidebarItem("house", tr("Home"), page == HubPage::home);
//   connect(home, &SidebarItem::clicked, ...);
//   home->setActive(true);
//
// 32 high, full width; a hovered inactive item gets a faint highlight. Assistive technologies see a page tab,
// selected while active (its sidebar is the page tab list). A click moves the focus to the entry, as Tab does.

#include "Quillet/Primitives/KitButton.h"

class SidebarItem : public KitButton {
    Q_OBJECT
public:
    SidebarItem(const QString& symbol, const QString& title, bool active = false, QWidget* parent = nullptr);

    bool active() const { return isChecked(); }
    void setActive(bool active) { setChecked(active); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
};
