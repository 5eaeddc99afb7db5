/*
 * Gives a state's display text and tells the four passing states from the resting ones.
 */
#include "PellarCore/Models/ModelState.h"

std::string description(ModelState state) { return std::string(toText(state)); }

bool isBusy(ModelState state) {
    return state == ModelState::unloading || state == ModelState::loading || state == ModelState::prewarming ||
           state == ModelState::downloading;
}
