#pragma once
// FFmpeg's C headers, with the few helpers every user of them in this layer needs.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace audio {

// av_err2str does not compile in C++.
inline std::string ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The encoder's statistics and the muxer's progress notes are not for the user's terminal.
void quietFFmpegLog();

}  // namespace audio
