#include "Tarvik/Core/Tarvik.h"
