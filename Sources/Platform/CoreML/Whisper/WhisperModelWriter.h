#pragma once
// Writes the model bundles of a Whisper model folder (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc,
// TextDecoder.mlmodelc). The checkpoint converter and the developer tools' test models share it.

#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <filesystem>
#include <string>
#include <vector>

// Writes folder/<name>.mlmodelc/{model.json, weights.safetensors}.
void writeModelBundle(const std::filesystem::path& folder, const std::string& name,
                      const nlohmann::ordered_json& manifest, const std::vector<SafeTensorsEntry>& tensors);

// The mel model needs no checkpoint tensors: its filter bank follows from the number of bins.
void writeWhisperMelModel(const std::filesystem::path& folder, const WhisperDimensions& dimensions);
