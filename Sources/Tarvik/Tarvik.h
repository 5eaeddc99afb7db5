#pragma once
// The local speech engine, as the application uses it: the facade, its configuration and options,
// its results and its errors (the engine's and the model runtime's), the download's progress record,
// failure kinds and hub endpoint, and the audio loader (any file FFmpeg reads as 16 kHz mono samples).
// Everything else of the engine (Tarvik/, its support library PellarCore/ and its model runtime
// Platform/CoreML/) is its own: the application includes only this header. It stays narrow (the
// layering check holds it to that): the stages are declared, not defined, and the hub client is not
// included; the facade tells the hub's failures apart for its callers.

#include "PellarCore/Logging/Logging.h"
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
