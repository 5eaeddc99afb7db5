/*
 * Builds audio fixtures byte by byte and measures signals numerically, so tests can check the
 * engine against known samples. The WAV writers encode their samples and pass them to one shared
 * header builder, while the Sun AU writer lays out its own header. Tones are generated per
 * channel, interleaved into frames, then written. External tools run through the shell, with a
 * non-zero status recorded as a test failure.
 */
#include "AudioTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>

std::string quoted(const std::string& text) {
    std::string out = "'";
    // A single-quoted shell string cannot contain a quote, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void runTool(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // A fatal assertion returns from this helper only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_EQ(status, 0) << command;
}

namespace {
// Low byte first, as RIFF requires: u16(0x0102) gives the bytes 02 01.
std::string u32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string u16(std::uint16_t v) { return {char(v), char(v >> 8)}; }

void writeWav(const std::filesystem::path& path, int format, int bits, int rate, int channels, const std::string& data,
              std::uint32_t statedDataBytes, std::uint32_t statedRate) {
    // Zero means the real size. Another value changes only the header's two size fields; all of
    // the data is still written.
    const std::uint32_t bytes = statedDataBytes ? statedDataBytes : std::uint32_t(data.size());
    const std::uint32_t headerRate = statedRate ? statedRate : std::uint32_t(rate);
    const std::uint16_t align = std::uint16_t(channels * bits / 8);
    std::string wav = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(std::uint16_t(format)) +
                      u16(std::uint16_t(channels)) + u32(headerRate) + u32(headerRate * align) + u16(align) +
                      u16(std::uint16_t(bits)) + "data" + u32(bytes) + data;
    std::ofstream(path, std::ios::binary) << wav;
}
}  // namespace

void writeFloatWav(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& interleaved) {
    writeWav(path, 3, 32, rate, channels,
             std::string(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 4), 0, 0);
}

void writePcm16Wav(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& interleaved,
                   std::uint32_t statedDataBytes, std::uint32_t statedRate) {
    std::vector<std::int16_t> pcm(interleaved.size());
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t(std::lround(std::clamp(interleaved[i], -1.0f, 1.0f) * 32767.0f));
    writeWav(path, 1, 16, rate, channels, std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2),
             statedDataBytes, statedRate);
}

void writeSunAu(const std::filesystem::path& path, int rate, int channels, std::size_t bytes, std::uint32_t statedBytes) {
    // AU header fields are big-endian, unlike WAV's.
    const auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    std::ofstream(path, std::ios::binary) << ".snd" + be32(24) + be32(statedBytes ? statedBytes : std::uint32_t(bytes)) +
                                                 be32(3) + be32(std::uint32_t(rate)) + be32(std::uint32_t(channels)) +
                                                 std::string(bytes, '\x01');
}

std::vector<float> tone(double seconds, double hz, double amplitude, int rate) {
    // Rounding keeps a product just below a whole number from losing a frame.
    std::vector<float> out(std::size_t(std::llround(seconds * rate)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return out;
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    std::vector<float> out;
    out.reserve(channels.size() * channels[0].size());
    // The first channel sets the frame count, so there must be at least one channel and none
    // shorter: {1,2} and {3,4} give 1,3,2,4.
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& channel : channels) out.push_back(channel[i]);
    return out;
}

double toneAmplitude(const std::vector<float>& samples, double hz, int rate, std::size_t from, std::size_t count) {
    if (count == 0) count = samples.size() - from;
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[from + i]) * std::polar(1.0, -2 * M_PI * hz * double(i) / rate);
    // A real sine splits evenly between positive and negative frequency, hence the doubling. Other
    // tones cancel fully only when the span holds whole cycles of both.
    return 2 * std::abs(sum) / double(count);
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    if (count == 0) count = samples.size() - from;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(samples[from + i]) * samples[from + i];
    // An empty span yields 0 instead of dividing by zero.
    return count ? std::sqrt(sum / double(count)) : 0;
}

std::vector<float> readRawFloats(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    // Integer division drops a trailing partial float.
    std::vector<float> out(bytes.size() / 4);
    std::copy_n(bytes.data(), out.size() * 4, reinterpret_cast<char*>(out.data()));
    return out;
}

void runAudioReference(const std::vector<std::string>& arguments) {
    std::string command = quoted(AUDIO_REFERENCE_PYTHON) + " " + quoted(AUDIO_REFERENCE_SCRIPT);
    // Quoting each argument separately keeps paths with spaces whole.
    for (const auto& argument : arguments) command += " " + quoted(argument);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}
