#pragma once
// The one error of the audio layer: the sound server, capture streams and audio files.

#include <cstring>
#include <stdexcept>
#include <string>

namespace audio {

class AudioError : public std::runtime_error {
public:
    enum class Kind {
        noServer,      // no sound server could be reached
        accessDenied,  // the server refused us
        noSuchSource,  // the named input does not exist (or vanished)
        failed,        // anything else: a stream or file that could not be made, read or written
    };
    AudioError(Kind kind, const std::string& what, int systemError = 0)
        : std::runtime_error(what), kind_(kind), systemError_(systemError) {}
    // A file that could not be made, for the system's reason (an errno).
    static AudioError cantSave(const std::string& path, int systemError) {
        return AudioError(Kind::failed, "Can't save " + path + ": " + std::strerror(systemError), systemError);
    }
    Kind kind() const { return kind_; }
    // The system's error number behind a file that could not be made or written (ENOSPC for a full
    // disk, say); 0 when there is none.
    int systemError() const { return systemError_; }

private:
    Kind kind_;
    int systemError_;
};

}  // namespace audio
