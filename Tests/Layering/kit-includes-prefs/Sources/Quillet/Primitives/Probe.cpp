#include <QWidget>
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"
#include "Quillet/Prefs/Prefs.h"
