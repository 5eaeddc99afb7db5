#pragma once
// The cloud client's three services on one loopback server (LoopbackHttp::base()): the relay under
// "/relay/", the speech provider under "/groq" and the clean-up provider under "/anthropic".

#include <string>

#include "Quillet/API/API.h"

inline CloudEndpoints loopbackEndpoints(const std::string& base) {
    return {base + "/relay/", base + "/groq", base + "/anthropic"};
}
