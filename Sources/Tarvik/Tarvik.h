#pragma once
// The local speech engine, as the application uses it:
//
//     auto engine = Tarvik::create(TarvikConfig{.modelFolder = "/models/base", .load = true});
//     const std::vector<float> samples =
//         AudioLoader::loadAudioAsFloatArray("talk.m4a", AudioInputOptions::ChannelMode::sumChannels());
//     for (const auto& result : engine->transcribe(samples, DecodingOptions()))
//         for (const TranscriptionSegment& segment : result->segments())
//             use(segment.start, segment.end, segment.text);
//
// Here are the facade and what it is used with: its configuration and options, its results and their
// segments, the tokenizer's interface (for prompt tokens), its errors (the engine's and the model
// runtime's) with the download's failure kinds, progress record and hub endpoint, and the audio loader
// (any file FFmpeg reads as 16 kHz mono samples). Everything else of the engine (Tarvik/, its support
// library PellarCore/ and its model runtime Platform/CoreML/) is its own: the application includes only
// this header. It stays narrow, and the layering check holds it to that: the stages are declared, not
// defined; the hub client, the tokenizer's implementation, the engine's locks and its logger are not
// included (the facade's own state lies behind it); the facade tells the hub's failures apart for its
// callers.

#include "PellarCore/Models/ModelState.h"
#include "Platform/CoreML/MLModelError.h"
#include "Tarvik/Core/Audio/AudioInputOptions.h"
#include "Tarvik/Core/Audio/AudioLoader.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/ModelSupportConfig.h"
#include "Tarvik/Core/ModelVariant.h"
#include "Tarvik/Core/Tarvik.h"
#include "Tarvik/Core/TarvikConfig.h"
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Tarvik/Core/WhisperTokenizer.h"
#include "Tarvik/Utilities/WhisperError.h"
