#include "Tarvik/Tarvik.h"
#include "Tarvik/Core/TextDecoder.h"
