#include <QWidget>
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Hub/HubView.h"
