#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/Whisper/WhisperKinds.h"

// Every kind this library ships. A new kind adds its register function here (one line), so that it
// is linked in with the registry rather than relying on a static initialiser the linker may drop.
void registerBuiltinKinds(MLModelKindRegistry& registry) {
    registerWhisperKinds(registry);
}
