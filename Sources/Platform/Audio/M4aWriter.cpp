#include "Platform/Audio/M4aWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include "Base/TemporaryFiles.h"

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

// One M4A file being written: its container, its track and its output.
struct M4aWriter::Muxer {
    std::filesystem::path path;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;

    // Creates the file and writes its header with the muxer options given ("movflags"). Throws AudioError.
    Muxer(const std::filesystem::path& at, const AVCodecContext* codec, const char* movflags) : path(at) {
        try {
            int code = avformat_alloc_output_context2(&format, nullptr, "ipod", path.c_str());
            if (code < 0) fail("Can't make an M4A file", code);
            stream = avformat_new_stream(format, nullptr);
            if (!stream) throw AudioError(AudioError::Kind::failed, "Can't make an audio track.");
            if ((code = avcodec_parameters_from_context(stream->codecpar, codec)) < 0) fail("Can't set up the track", code);
            stream->time_base = codec->time_base;
            if ((code = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) fail("Can't create " + path.string(), code);
            AVDictionary* options = nullptr;
            av_dict_set(&options, "movflags", movflags, 0);
            code = avformat_write_header(format, &options);
            av_dict_free(&options);
            if (code < 0) fail("Can't write " + path.string(), code);
        } catch (...) {
            close();
            throw;
        }
    }
    ~Muxer() { close(); }
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    static bool globalHeader() {
        const AVOutputFormat* ipod = av_guess_format("ipod", nullptr, nullptr);
        return ipod && (ipod->flags & AVFMT_GLOBALHEADER);
    }

    // Writes a packet of the encoder's (left as it is). Throws AudioError.
    void write(const AVPacket* packet, const AVCodecContext* codec) {
        AVPacket* copy = av_packet_clone(packet);
        if (!copy) throw AudioError(AudioError::Kind::failed, "Out of memory.");
        av_packet_rescale_ts(copy, codec->time_base, stream->time_base);
        copy->stream_index = stream->index;
        const int code = av_write_frame(format, copy);
        av_packet_free(&copy);
        if (code < 0) fail("Can't write " + path.string(), code);
    }
    // Hands what is buffered to the system. Throws AudioError (the disk is full, say).
    void flush() {
        avio_flush(format->pb);
        if (format->pb->error < 0) fail("Can't write " + path.string(), format->pb->error);
    }
    // Writes the end and closes the file. Throws AudioError.
    void finish() {
        int code = av_write_trailer(format);
        if (code < 0) fail("Can't finish " + path.string(), code);
        if (format->pb->error < 0) fail("Can't finish " + path.string(), format->pb->error);
        code = avio_closep(&format->pb);
        if (code < 0) fail("Can't finish " + path.string(), code);
    }
    // Closes the file as it is, without its end.
    void close() {
        if (!format) return;
        if (format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
        format = nullptr;
    }
};

namespace {

// Fragments of this many encoder frames: 1024 samples each, about half a second at 16 kHz.
constexpr std::size_t fragmentPackets = 8;

// Each fragment goes out when the writer says so; the header is whole without any.
constexpr const char* fragmentedFlags = "+empty_moov+frag_custom+default_base_moof";

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

M4aWriter::M4aWriter(const std::filesystem::path& path, AacSettings settings, OnDisk onDisk)
    : path_(path), settings_(settings) {
    quietFFmpegLog();
    try {
        if (settings.channels < 1 || settings.sampleRate < 1 || settings.bitRate < 1)
            throw AudioError(AudioError::Kind::failed, "Unusable audio settings.");
        codec_ = openEncoder(settings, Muxer::globalHeader());
        if (!codec_) throw AudioError(AudioError::Kind::failed, "No AAC encoder for these settings.");
        if (onDisk == OnDisk::asItRecords) {
            fragments_ = new Muxer(path, codec_, fragmentedFlags);
            fragments_->flush();  // a disk with no room says so now
        }

        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) throw AudioError(AudioError::Kind::failed, "Out of memory.");
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = settings.sampleRate;
        frame_->nb_samples = codec_->frame_size;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        int code = av_frame_get_buffer(frame_, 0);
        if (code < 0) fail("Can't make an audio frame", code);
        pending_.resize(std::size_t(settings.channels));
    } catch (...) {
        close();
        removeQuietly(path_);
        throw;
    }
}

M4aWriter::~M4aWriter() {
    if (finished_) return;
    close();
    removeQuietly(path_);
}

void M4aWriter::close() {
    delete fragments_;
    fragments_ = nullptr;
    for (AVPacket*& packet : packets_) av_packet_free(&packet);
    packets_.clear();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
}

void M4aWriter::write(const float* frames, std::size_t count) {
    if (finished_ || failed_ || !codec_) throw AudioError(AudioError::Kind::failed, "The audio file is already closed.");
    const std::size_t channels = pending_.size();
    for (std::size_t c = 0; c < channels; ++c) {
        auto& out = pending_[c];
        out.reserve(out.size() + count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(frames[i * channels + c]);
    }
    try {
        encode(false);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

// Sends every whole encoder frame of the pending samples (and, when flushing, the short rest and the
// end of the stream); each packet that comes out is kept and added to the fragment being gathered.
void M4aWriter::encode(bool flush) {
    const std::size_t frameSize = std::size_t(codec_->frame_size);
    auto send = [&](AVFrame* frame) {
        int code = avcodec_send_frame(codec_, frame);
        if (code < 0) fail("Can't encode audio", code);
        for (;;) {
            code = avcodec_receive_packet(codec_, packet_);
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
            if (code < 0) fail("Can't encode audio", code);
            AVPacket* kept = av_packet_alloc();
            if (!kept) throw AudioError(AudioError::Kind::failed, "Out of memory.");
            av_packet_move_ref(kept, packet_);
            packets_.push_back(kept);
            if (!fragments_) continue;
            fragments_->write(kept, codec_);
            if (++unflushed_ >= fragmentPackets && !flush) writeFragment();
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

// Ends the fragment being gathered and puts it on disk.
void M4aWriter::writeFragment() {
    const int code = av_write_frame(fragments_->format, nullptr);
    if (code < 0) fail("Can't write " + path_.string(), code);
    fragments_->flush();
    wholeBytes_ = avio_tell(fragments_->format->pb);
    unflushed_ = 0;
}

// The ordinary file, from the packets kept, in place of the fragmented one (or of nothing). Throws
// AudioError when it could not be written (no room for a second copy, most likely): the file at the path,
// fragmented or none, is as it was.
void M4aWriter::writeWhole() {
    std::filesystem::path whole;
    const int fd = temporaryfiles::create(path_, whole);
    if (fd < 0) {
        const int reason = errno;  // before anything else can change it
        throw AudioError::cantSave(path_.string(), reason);
    }
    ::close(fd);
    try {
        Muxer muxer(whole, codec_, "+faststart");
        for (const AVPacket* packet : packets_) muxer.write(packet, codec_);
        muxer.finish();
        std::error_code code;
        std::filesystem::rename(whole, path_, code);
        if (code) throw AudioError(AudioError::Kind::failed, "Can't save " + path_.string(), code.value());
    } catch (const AudioError&) {
        removeQuietly(whole);
        throw;
    }
}

// Writes the last fragment and the fragmented file's end. Throws AudioError.
void M4aWriter::finishFragments() {
    if (unflushed_ > 0) writeFragment();
    fragments_->finish();
}

void M4aWriter::finish() {
    if (finished_ || failed_ || !codec_) throw AudioError(AudioError::Kind::failed, "The audio file is already closed.");
    try {
        if (samplesWritten_ == 0 && pending_[0].empty()) {
            // The muxer leaves a track without samples out of the file, and nothing could play it.
            for (auto& channel : pending_) channel.assign(std::size_t(codec_->frame_size), 0.0f);
        }
        encode(true);
        try {
            writeWhole();
        } catch (const AudioError&) {
            if (!fragments_) throw;
            finishFragments();
        }
    } catch (...) {
        failed_ = true;
        throw;
    }
    finished_ = true;
    close();
}

bool M4aWriter::keepWhole(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    std::FILE* file = error ? nullptr : std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // The file's top-level boxes, each its length and its type: ftyp, moov, then a moof and its mdat per
    // fragment (an ordinary file: ftyp, moov, mdat). What follows the last whole box is cut, and a moof
    // whose mdat did not reach the disk whole with it.
    std::uintmax_t at = 0, keep = 0, moofAt = 0;
    bool header = false, samples = false, moofPending = false;
    for (;;) {
        unsigned char head[16];
        if (at + 8 > size || std::fseek(file, long(at), SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8) break;
        std::uintmax_t length = 0;
        for (int i = 0; i < 4; ++i) length = length << 8 | head[i];
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        std::uintmax_t headLength = 8;
        if (length == 1) {
            if (at + 16 > size || std::fread(head + 8, 1, 8, file) != 8) break;
            length = 0;
            for (int i = 8; i < 16; ++i) length = length << 8 | head[i];
            headLength = 16;
        }
        // A length of 0 ("to the end of the file") is a box never finished.
        if (length < headLength || length > size - at) break;
        if (at == 0 && type != "ftyp") break;
        if (type == "moov") header = true;
        if (type == "moof") {
            moofPending = true;
            moofAt = at;
        } else if (type == "mdat") {
            moofPending = false;
            samples = header || samples;
        }
        at += length;
        keep = at;
    }
    std::fclose(file);
    if (moofPending) keep = moofAt;
    if (!header || !samples) return false;
    if (keep < size) std::filesystem::resize_file(path, keep, error);
    return !error;
}

bool M4aWriter::keepWritten() {
    if (finished_ || !codec_) return finished_;
    const std::int64_t keep = wholeBytes_;
    close();
    finished_ = keep > 0;
    std::error_code code;
    if (finished_) std::filesystem::resize_file(path_, std::uintmax_t(keep), code);
    if (!finished_ || code) {
        removeQuietly(path_);
        finished_ = false;
    }
    return finished_;
}

}  // namespace audio
