#pragma once
// Writes AAC-LC in an M4A (ipod) container with FFmpeg's native encoder.
//
// By default the file is on disk as it records: while it records it is a fragmented M4A, a fragment added
// about every half second, each one playable with those before it. The finish rewrites it as one ordinary
// M4A (its index in front) when the disk has room for that, and else completes the fragmented one. A disk
// that fills part-way leaves the fragments written before it filled: keepWritten() makes them the file.
// A recording that may well be thrown away (a backup beside the one that counts) can instead stay in memory
// until its finish writes the ordinary file, taking no room on the disk from the other while they record.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace audio {

struct AacSettings {
    int sampleRate = 16000;
    int channels = 1;
    int bitRate = 24000;
};

class M4aWriter {
public:
    enum class OnDisk {
        asItRecords,  // the fragmented file from the start
        atTheFinish,  // nothing until the finish writes the whole file
    };

    // Creates the file and writes its header (as it records). Throws AudioError.
    M4aWriter(const std::filesystem::path& path, AacSettings settings, OnDisk onDisk = OnDisk::asItRecords);
    // A writer never finished nor kept deletes its file.
    ~M4aWriter();
    M4aWriter(const M4aWriter&) = delete;
    M4aWriter& operator=(const M4aWriter&) = delete;

    // Interleaved frames at the settings' rate and channel count. Throws AudioError; the writer takes no
    // more after that (see keepWritten).
    void write(const float* frames, std::size_t count);
    // Encodes what is left and writes the end; the file is complete when this returns. Throws AudioError
    // when not even the fragmented file could be completed (see keepWritten).
    void finish();
    // After a write or finish that failed: ends the file with the fragments that reached the disk whole,
    // all but the last half second or so before the failure. False, and no file is left, when none did
    // (always, for a file kept in memory until its finish). Once finished, true.
    bool keepWritten();

    // Whether this build of FFmpeg can encode the given settings.
    static bool canEncode(AacSettings settings);
    // A file a writer left unfinished (its process killed as it recorded): cut to the end of its last
    // whole fragment, as keepWritten does. False, and the file left as it is, when it does not hold an
    // M4A's header and at least one whole fragment (or the samples of an ordinary file) before its end.
    static bool keepWhole(const std::filesystem::path& path);

private:
    struct Muxer;
    void encode(bool flush);
    void writeFragment();
    void writeWhole();
    void finishFragments();
    void close();

    std::filesystem::path path_;
    AacSettings settings_;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    Muxer* fragments_ = nullptr;        // the file as it records; null when kept in memory
    std::vector<AVPacket*> packets_;   // every packet so far, for the ordinary file at the finish
    std::size_t unflushed_ = 0;        // packets of the fragment being gathered
    std::int64_t wholeBytes_ = 0;      // the file's length up to its last fragment on disk; 0 before one
    std::vector<std::vector<float>> pending_;  // per channel, less than one encoder frame
    long long samplesWritten_ = 0;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace audio
