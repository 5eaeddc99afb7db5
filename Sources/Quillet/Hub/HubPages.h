#pragma once
// The page view for each HubPage, built afresh each time the main window shows that page.

#include "Quillet/Hub/HubPage.h"

class QWidget;
struct HubServices;

QWidget* makeHubPage(HubPage page, HubServices& services, QWidget* parent);
