#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Logging/Logging.h"
