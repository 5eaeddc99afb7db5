// Our own Whisper engine for the developer tools, through the application's adapter. Kept apart from
// the Qt code: the engine's headers and Qt's keyword macros do not mix.

#include "Quillet/DevTools/DevServices.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"

namespace devtools {

void useLocalEngine(DevServices& s) {
    s.localIsDownloaded = [] { return LocalWhisper::isDownloaded(); };
    s.localLoad = [](const std::function<void(double)>& progress) { LocalWhisper::load(progress); };
}

}  // namespace devtools
