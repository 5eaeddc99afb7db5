#pragma once
// The local speech engine, as the application uses it: the facade, its configuration and options,
// its results and its error, and the audio loader (any file FFmpeg reads as 16 kHz mono samples).
// Everything else under Tarvik/ is the engine's own: the application includes only this header.
// It stays narrow (the layering check holds it to that): the stages are declared, not defined, and the
// hub client is not included. A caller that reads the download's progress or tells its errors apart
// includes the hub client's own headers, under PellarCore/Hub.

#include "PellarCore/Logging/Logging.h"
#include "PellarCore/Models/ModelState.h"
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
