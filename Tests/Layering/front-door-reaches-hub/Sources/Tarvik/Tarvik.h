#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/Tarvik.h"
