#include "Quillet/Prefs/Prefs.h"
