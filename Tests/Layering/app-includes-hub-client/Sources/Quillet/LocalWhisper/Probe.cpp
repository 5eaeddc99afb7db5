#include "Tarvik/Tarvik.h"
#include "Platform/Audio/PulseClient.h"
#include "PellarCore/Hub/HubApiWrapper.h"
