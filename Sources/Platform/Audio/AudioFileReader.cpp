#include "Platform/Audio/AudioFileReader.h"

#include <algorithm>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/FFmpeg.h"

namespace audio {

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
    throw AudioError(AudioError::Kind::failed, what + ": " + ffmpegError(code));
}

}  // namespace

AudioFileReader::AudioFileReader(const std::filesystem::path& path) {
    quietFFmpegLog();
    try {
        int code = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (code < 0) fail("Can't open " + path.string(), code);
        if ((code = avformat_find_stream_info(format_, nullptr)) < 0) fail("Can't read " + path.string(), code);
        const AVCodec* decoder = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (stream_ < 0 || !decoder)
            throw AudioError(AudioError::Kind::failed, path.string() + " holds no audio we can read.");
        codec_ = avcodec_alloc_context3(decoder);
        if (!codec_) throw AudioError(AudioError::Kind::failed, "Out of memory.");
        if ((code = avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar)) < 0)
            fail("Can't read " + path.string(), code);
        if ((code = avcodec_open2(codec_, decoder, nullptr)) < 0) fail("Can't decode " + path.string(), code);
        sampleRate_ = codec_->sample_rate;
        channels_ = codec_->ch_layout.nb_channels;
        if (sampleRate_ <= 0 || channels_ <= 0)
            throw AudioError(AudioError::Kind::failed, path.string() + " holds no audio we can read.");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) throw AudioError(AudioError::Kind::failed, "Out of memory.");
        pending_.resize(std::size_t(channels_));
    } catch (...) {
        close();
        throw;
    }
}

AudioFileReader::~AudioFileReader() { close(); }

void AudioFileReader::close() {
    swr_free(&converter_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
}

std::size_t AudioFileReader::read(std::vector<std::vector<float>>& out, std::size_t frames) {
    out.resize(std::size_t(channels_));
    std::size_t done = 0;
    while (done < frames) {
        std::size_t available = pending_[0].size() - pendingStart_;
        if (available == 0) {
            if (ended_) break;
            try {
                if (!decodeMore()) break;
            } catch (const AudioError&) {
                ended_ = true;
                if (done == 0) throw;
                break;
            }
            continue;
        }
        std::size_t n = std::min(available, frames - done);
        for (std::size_t c = 0; c < pending_.size(); ++c) {
            auto from = pending_[c].begin() + std::ptrdiff_t(pendingStart_);
            out[c].insert(out[c].end(), from, from + std::ptrdiff_t(n));
        }
        pendingStart_ += n;
        done += n;
    }
    return done;
}

// Decodes until at least one frame of samples is pending; false at the end of the file.
bool AudioFileReader::decodeMore() {
    for (auto& channel : pending_) channel.clear();
    pendingStart_ = 0;
    for (;;) {
        int code = avcodec_receive_frame(codec_, frame_);
        if (code == 0) {
            keep(frame_);
            av_frame_unref(frame_);
            if (!pending_[0].empty()) return true;
            continue;
        }
        if (code == AVERROR_EOF) {
            ended_ = true;
            return false;
        }
        if (code != AVERROR(EAGAIN)) fail("Can't decode the audio", code);
        code = av_read_frame(format_, packet_);
        if (code == AVERROR_EOF) {
            if (draining_) {  // a decoder that does not report its own end
                ended_ = true;
                return false;
            }
            draining_ = true;
            avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (code < 0) fail("Can't read the audio", code);
        if (packet_->stream_index == stream_) code = avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
        if (code < 0 && code != AVERROR(EAGAIN)) fail("Can't decode the audio", code);
    }
}

void AudioFileReader::keep(AVFrame* frame) {
    const std::size_t count = std::size_t(frame->nb_samples);
    const int frameChannels = frame->ch_layout.nb_channels;
    if (count == 0 || frameChannels <= 0) return;
    const std::size_t old = pending_[0].size();
    for (auto& channel : pending_) channel.resize(old + count, 0.0f);
    if (frame->format == AV_SAMPLE_FMT_FLTP) {
        for (int c = 0; c < std::min(channels_, frameChannels); ++c) {
            const auto* from = reinterpret_cast<const float*>(frame->extended_data[c]);
            std::copy_n(from, count, pending_[std::size_t(c)].begin() + std::ptrdiff_t(old));
        }
        return;
    }
    if (!converter_) {
        int code = swr_alloc_set_opts2(&converter_, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                       &frame->ch_layout, AVSampleFormat(frame->format), frame->sample_rate, 0,
                                       nullptr);
        if (code >= 0) code = swr_init(converter_);
        if (code < 0) fail("Can't convert the audio", code);
    }
    auto planes = std::vector<std::vector<float>>(std::size_t(frameChannels), std::vector<float>(count));
    std::vector<uint8_t*> pointers;
    for (auto& plane : planes) pointers.push_back(reinterpret_cast<uint8_t*>(plane.data()));
    int converted = swr_convert(converter_, pointers.data(), int(count),
                                const_cast<const uint8_t**>(frame->extended_data), int(count));
    if (converted < 0) fail("Can't convert the audio", converted);
    for (int c = 0; c < std::min(channels_, frameChannels); ++c)
        std::copy_n(planes[std::size_t(c)].begin(), std::size_t(converted),
                    pending_[std::size_t(c)].begin() + std::ptrdiff_t(old));
    for (auto& channel : pending_) channel.resize(old + std::size_t(converted));
}

}  // namespace audio
