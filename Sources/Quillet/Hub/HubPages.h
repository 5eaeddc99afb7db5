#pragma once
// The page view for each HubPage, built afresh each time the main window shows that page. Each page's
// owner replaces its placeholder line in HubPages.cpp with its own constructor.

#include "Quillet/Hub/HubPage.h"

class QWidget;
struct HubServices;

QWidget* makeHubPage(HubPage page, HubServices& services, QWidget* parent);
