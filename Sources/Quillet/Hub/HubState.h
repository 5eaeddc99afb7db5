#pragma once
// Which page the main window shows. One per process (shared()), main thread only; nothing stores it, so
// every launch starts on Home. The sidebar, the mode badge, the status menu's "Settings…" and the screens
// mode change it; HubView follows pageChanged.

#include <QObject>

#include "Quillet/Hub/HubPage.h"

class HubState : public QObject {
    Q_OBJECT
public:
    static HubState& shared();

    explicit HubState(QObject* parent = nullptr);

    HubPage page() const { return page_; }
    // Emits pageChanged only when the page differs.
    void setPage(HubPage page);

signals:
    void pageChanged(HubPage page);

private:
    HubPage page_ = HubPage::home;
};
