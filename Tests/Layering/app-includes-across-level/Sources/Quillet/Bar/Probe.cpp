#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Hub/HubWindow.h"
