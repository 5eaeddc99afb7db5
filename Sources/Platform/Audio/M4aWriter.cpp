#include "Platform/Audio/M4aWriter.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/FFmpeg.h"

namespace audio {

void quietFFmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
    // FFmpeg gives a system error as its negated number; its own errors are tags far beyond any errno.
    const int systemError = code < 0 && code > -4096 ? -code : 0;
    throw AudioError(AudioError::Kind::failed, what + ": " + ffmpegError(code), systemError);
}

// An opened AAC encoder for the settings, or null.
AVCodecContext* openEncoder(AacSettings settings, bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = settings.sampleRate;
    context->bit_rate = settings.bitRate;
    av_channel_layout_default(&context->ch_layout, settings.channels);
    context->time_base = AVRational{1, settings.sampleRate};
    if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context, codec, nullptr) < 0) avcodec_free_context(&context);
    return context;
}

}  // namespace

bool M4aWriter::canEncode(AacSettings settings) {
    quietFFmpegLog();
    if (settings.channels < 1 || settings.sampleRate < 1 || settings.bitRate < 1) return false;
    AVCodecContext* context = openEncoder(settings, true);
    bool ok = context != nullptr;
    avcodec_free_context(&context);
    return ok;
}

M4aWriter::M4aWriter(const std::filesystem::path& path, AacSettings settings) : path_(path), settings_(settings) {
    quietFFmpegLog();
    try {
        if (settings.channels < 1 || settings.sampleRate < 1 || settings.bitRate < 1)
            throw AudioError(AudioError::Kind::failed, "Unusable audio settings.");
        int code = avformat_alloc_output_context2(&format_, nullptr, "ipod", path.c_str());
        if (code < 0) fail("Can't make an M4A file", code);
        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_) throw AudioError(AudioError::Kind::failed, "Can't make an audio track.");
        codec_ = openEncoder(settings, format_->oformat->flags & AVFMT_GLOBALHEADER);
        if (!codec_) throw AudioError(AudioError::Kind::failed, "No AAC encoder for these settings.");
        if ((code = avcodec_parameters_from_context(stream_->codecpar, codec_)) < 0) fail("Can't set up the track", code);
        stream_->time_base = codec_->time_base;
        if ((code = avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) fail("Can't create " + path.string(), code);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "+faststart", 0);
        code = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (code < 0) fail("Can't write " + path.string(), code);

        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) throw AudioError(AudioError::Kind::failed, "Out of memory.");
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = settings.sampleRate;
        frame_->nb_samples = codec_->frame_size;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        if ((code = av_frame_get_buffer(frame_, 0)) < 0) fail("Can't make an audio frame", code);
        pending_.resize(std::size_t(settings.channels));
    } catch (...) {
        close();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        throw;
    }
}

M4aWriter::~M4aWriter() {
    if (finished_) return;
    close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void M4aWriter::close() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (format_) {
        if (format_->pb) avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
}

void M4aWriter::write(const float* frames, std::size_t count) {
    if (finished_ || !codec_) throw AudioError(AudioError::Kind::failed, "The audio file is already closed.");
    const std::size_t channels = pending_.size();
    for (std::size_t c = 0; c < channels; ++c) {
        auto& out = pending_[c];
        out.reserve(out.size() + count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(frames[i * channels + c]);
    }
    encode(false);
}

// Sends every whole encoder frame of the pending samples (and, when flushing, the short rest and the
// end of the stream) and writes the packets that come out.
void M4aWriter::encode(bool flush) {
    const std::size_t frameSize = std::size_t(codec_->frame_size);
    auto send = [&](AVFrame* frame) {
        int code = avcodec_send_frame(codec_, frame);
        if (code < 0) fail("Can't encode audio", code);
        for (;;) {
            code = avcodec_receive_packet(codec_, packet_);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
            if (code < 0) fail("Can't encode audio", code);
            av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if ((code = av_interleaved_write_frame(format_, packet_)) < 0) fail("Can't write " + path_.string(), code);
        }
    };
    // The encoder accepts only whole frames, except the very last one.
    while (pending_[0].size() >= frameSize || (flush && !pending_[0].empty())) {
        std::size_t n = std::min(frameSize, pending_[0].size());
        int code = av_frame_make_writable(frame_);
        if (code < 0) fail("Can't encode audio", code);
        frame_->nb_samples = int(n);
        frame_->pts = samplesWritten_;
        for (std::size_t c = 0; c < pending_.size(); ++c) {
            std::copy_n(pending_[c].begin(), n, reinterpret_cast<float*>(frame_->data[c]));
            pending_[c].erase(pending_[c].begin(), pending_[c].begin() + std::ptrdiff_t(n));
        }
        samplesWritten_ += (long long)n;
        send(frame_);
    }
    if (flush) send(nullptr);
}

void M4aWriter::finish() {
    if (finished_ || !codec_) throw AudioError(AudioError::Kind::failed, "The audio file is already closed.");
    if (samplesWritten_ == 0 && pending_[0].empty()) {
        // The muxer leaves a track without samples out of the file, and nothing could play it.
        for (auto& channel : pending_) channel.assign(std::size_t(codec_->frame_size), 0.0f);
    }
    encode(true);
    int code = av_write_trailer(format_);
    if (code < 0) fail("Can't finish " + path_.string(), code);
    code = avio_closep(&format_->pb);
    if (code < 0) fail("Can't finish " + path_.string(), code);
    finished_ = true;
    close();
}

}  // namespace audio
