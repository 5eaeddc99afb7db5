#pragma once
// The life-cycle state of a set of models.

#include <string>

enum class ModelState { unloading, unloaded, loading, loaded, prewarming, prewarmed, downloading, downloaded };

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading", "Downloaded".
std::string description(ModelState state);
// True while a transition is under way.
bool isBusy(ModelState state);
