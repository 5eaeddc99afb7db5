#include "Tarvik/Core/WhisperTokenizerWrapper.h"
