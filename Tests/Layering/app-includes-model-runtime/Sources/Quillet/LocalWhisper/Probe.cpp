#include "Tarvik/Tarvik.h"
#include "Platform/Audio/PulseClient.h"
#include "Platform/CoreML/MLModelError.h"
