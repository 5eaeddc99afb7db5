/*
 * Decodes on demand: read() hands out samples from pending_, and when that is used up decodeMore()
 * feeds packets to the decoder until a frame yields more. keep() appends a frame straight to
 * pending_ if it already has the output format, and otherwise sends it through a resampling
 * converter. The constructor must fix rate, channel count and output layout before anything is
 * read, as all later steps convert to them. What a converter holds back is drained before samples
 * that bypass it, before it is replaced and at the end, so samples stay in order.
 */
#include "Platform/Audio/AudioFileReader.h"

#include <algorithm>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/AudioLimits.h"
#include "Platform/Audio/FFmpeg.h"

namespace audio {

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
    throw AudioError(AudioError::Kind::failed, what + ": " + ffmpegError(code));
}

// A layout the converter can mix from or to: files that only give a channel count get the usual layout
// for that count.
void copyLayout(AVChannelLayout* to, const AVChannelLayout& from) {
    // Setting a default layout overwrites the target without freeing it, so what it held is
    // released first. `to` must therefore be zeroed or a valid layout.
    av_channel_layout_uninit(to);
    if (from.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&from) == 0)
        av_channel_layout_default(to, from.nb_channels);
    else if (av_channel_layout_copy(to, &from) < 0)
        throw AudioError(AudioError::Kind::failed, "Out of memory.");
}

// Containers and codecs whose stated length counts exactly the frames a decoder gives.
std::optional<std::uint64_t> exactFrameCount(const AVFormatContext* format, const AVStream* stream, int rate) {
    if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0 ||
        format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return std::nullopt;
    const AVCodecID codec = stream->codecpar->codec_id;
    const std::string container = format->iformat->name;
    // FFmpeg numbers its codec ids in blocks, and the PCM ones end just before the first ADPCM
    // one.
    const bool pcm = codec >= AV_CODEC_ID_FIRST_AUDIO && codec < AV_CODEC_ID_ADPCM_IMA_QT;
    // The MP4 demuxer's name is a comma-separated list of formats, hence a search within it rather
    // than a comparison.
    const bool exact = pcm || codec == AV_CODEC_ID_FLAC || container.find("mp4") != std::string::npos ||
                       (container == "ogg" && codec == AV_CODEC_ID_VORBIS);
    if (!exact) return std::nullopt;
    // From the stream's time base to frames: a duration of 2500 in units of 1/1000 s at 48000 Hz
    // gives 120000.
    return std::uint64_t(av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate}));
}

}  // namespace

// Serves two purposes: converter_ has a context and the input format it was built for, while
// output_ only carries a layout and leaves the context null, which swr_free accepts.
struct AudioFileReader::Converter {
    SwrContext* context = nullptr;
    AVChannelLayout layout{};
    int format = -1;
    int rate = 0;
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        swr_free(&context);
        av_channel_layout_uninit(&layout);
    }
};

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
        // Checked before the rate and channel count size any buffer or converter here.
        checkAudioFormat(sampleRate_, channels_, path.string());
        statedFrames_ = exactFrameCount(format_, format_->streams[stream_], codec_->sample_rate);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) throw AudioError(AudioError::Kind::failed, "Out of memory.");
        output_ = std::make_unique<Converter>();
        copyLayout(&output_->layout, codec_->ch_layout);
        // At least one channel is certain by now, so pending_[0] exists and can stand for the
        // length of them all.
        pending_.resize(std::size_t(channels_));
    } catch (...) {
        // The destructor does not run for a constructor that throws, so what was opened so far is
        // released here.
        close();
        throw;
    }
}

AudioFileReader::~AudioFileReader() { close(); }

// Each call accepts null and leaves null behind, so this works however far the constructor got.
void AudioFileReader::close() {
    converter_.reset();
    output_.reset();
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
            // Looked at only once pending_ is used up, because the last decodeMore() can set
            // ended_ and still leave samples to hand out.
            if (ended_) break;
            try {
                if (!decodeMore()) break;
            } catch (const AudioError&) {
                // No later call tries to decode past the failure.
                ended_ = true;
                if (done == 0) throw;
                break;
            }
            continue;
        }
        // With 1024-frame blocks and 16000 frames asked for, fifteen blocks give 15360 and the
        // sixteenth gives 640; its other 384 stay pending for the next call.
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
    // read() calls this only when everything pending was handed out, so nothing is lost.
    for (auto& channel : pending_) channel.clear();
    pendingStart_ = 0;
    for (;;) {
        // Frames are taken out before a packet goes in: one packet can yield several, and the
        // decoder asks for input with EAGAIN.
        int code = avcodec_receive_frame(codec_, frame_);
        if (code == 0) {
            keep(frame_);
            av_frame_unref(frame_);
            if (!pending_[0].empty()) return true;
            continue;
        }
        if (code == AVERROR_EOF) {
            ended_ = true;
            flushConverter();
            return !pending_[0].empty();
        }
        if (code != AVERROR(EAGAIN)) fail("Can't decode the audio", code);
        code = av_read_frame(format_, packet_);
        if (code == AVERROR_EOF) {
            if (draining_) {  // a decoder that does not report its own end
                ended_ = true;
                flushConverter();
                return !pending_[0].empty();
            }
            // A null packet tells the decoder that no more input comes; the loop then collects the
            // frames it still holds until it reports its end.
            draining_ = true;
            avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (code < 0) fail("Can't read the audio", code);
        // Packets of other streams are skipped, and `code` then keeps the successful result of the
        // read.
        if (packet_->stream_index == stream_) code = avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
        if (code < 0 && code != AVERROR(EAGAIN)) fail("Can't decode the audio", code);
    }
}

void AudioFileReader::keep(AVFrame* frame) {
    const int count = frame->nb_samples;
    const int frameChannels = frame->ch_layout.nb_channels;
    if (count <= 0 || frameChannels <= 0) return;
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : int(sampleRate_);
    if (frame->format == AV_SAMPLE_FMT_FLTP && frameChannels == channels_ && rate == int(sampleRate_)) {
        flushConverter();  // what an earlier converter still holds comes first
        for (int c = 0; c < channels_; ++c) {
            const auto* from = reinterpret_cast<const float*>(frame->extended_data[c]);
            pending_[std::size_t(c)].insert(pending_[std::size_t(c)].end(), from, from + count);
        }
        return;
    }
    // Describes this frame's format; it becomes the converter only if the present one was made for
    // another.
    auto wanted = std::make_unique<Converter>();
    copyLayout(&wanted->layout, frame->ch_layout);
    wanted->format = frame->format;
    wanted->rate = rate;
    if (!converter_ || converter_->format != wanted->format || converter_->rate != wanted->rate ||
        av_channel_layout_compare(&converter_->layout, &wanted->layout) != 0) {
        flushConverter();
        converter_.reset();
        int code = swr_alloc_set_opts2(&wanted->context, &output_->layout, AV_SAMPLE_FMT_FLTP, int(sampleRate_),
                                       &wanted->layout, AVSampleFormat(wanted->format), rate, 0, nullptr);
        if (code >= 0) code = swr_init(wanted->context);
        if (code < 0) fail("Can't convert the audio", code);
        // Stored only once initialised, so converter_ is either null or ready to use, as
        // flushConverter() relies on.
        converter_ = std::move(wanted);
    }
    convert(frame->extended_data, count);
}

// Appends what the converter makes of `count` input frames; null samples drain what it holds back.
void AudioFileReader::convert(const uint8_t* const* samples, int count) {
    // An upper bound that counts samples held back. The channels grow by it and are then cut to
    // what really came: 1000 pending, room for 600 and 580 converted makes 1600, then 1580.
    const int room = swr_get_out_samples(converter_->context, count);
    if (room < 0) fail("Can't convert the audio", room);
    if (room == 0) return;
    const std::size_t old = pending_[0].size();
    std::vector<uint8_t*> planes;
    for (auto& channel : pending_) {
        channel.resize(old + std::size_t(room));
        planes.push_back(reinterpret_cast<uint8_t*>(channel.data() + old));
    }
    const int converted = swr_convert(converter_->context, planes.data(), room, const_cast<const uint8_t**>(samples), count);
    // Cut before the failure is thrown, so no unfilled samples stay in pending_.
    for (auto& channel : pending_) channel.resize(old + std::size_t(std::max(converted, 0)));
    if (converted < 0) fail("Can't convert the audio", converted);
}

// A converter that resamples holds back a few samples; they belong before whatever comes next.
void AudioFileReader::flushConverter() {
    if (converter_) convert(nullptr, 0);
}

}  // namespace audio
