/*
 * Names a model size from the enum's text table and tells multilingual sizes by listing the
 * English-only ones, so a new enumerator counts as multilingual.
 */
#include "Tarvik/Core/ModelVariant.h"

std::string description(ModelVariant variant) { return std::string(toText(variant)); }

bool isMultilingual(ModelVariant variant) {
    switch (variant) {
        case ModelVariant::tinyEn:
        case ModelVariant::baseEn:
        case ModelVariant::smallEn:
        case ModelVariant::mediumEn: return false;
        default: return true;
    }
}

MLComputeUnits ModelComputeOptions::defaultAudioEncoderCompute() { return MLComputeUnits::cpuAndNeuralEngine; }
