#pragma once
// Fixtures for the engine's audio tests: files written here or made with sox and ffmpeg, tones, and
// the numpy/scipy references.

#include "Support/TempFolder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Runs a shell command with its output silenced; fails the test when it exits non-zero.
void runTool(const std::string& command);
std::string quoted(const std::string& text);

// A 32-bit float WAV (interleaved frames), so that every sample reads back exactly.
void writeFloatWav(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& interleaved);
// A 16-bit WAV whose header may state a different data size than the samples written.
void writePcm16Wav(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& interleaved,
                   std::uint32_t statedDataBytes = 0, std::uint32_t statedRate = 0);

// A Sun AU file of 16-bit PCM holding `bytes` bytes of samples, its header stating `statedBytes` (0: the
// real count).
void writeSunAu(const std::filesystem::path& path, int rate, int channels, std::size_t bytes,
                std::uint32_t statedBytes = 0);

std::vector<float> tone(double seconds, double hz, double amplitude, int rate);
// Channel-interleaved frames of the given channels, all of one length.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);

// Amplitude of the `hz` component (a single-bin DFT over the samples).
double toneAmplitude(const std::vector<float>& samples, double hz, int rate, std::size_t from = 0,
                     std::size_t count = 0);
double rms(const std::vector<float>& samples, std::size_t from = 0, std::size_t count = 0);

std::vector<float> readRawFloats(const std::filesystem::path& path);
// Runs audio_reference.py with the arguments.
void runAudioReference(const std::vector<std::string>& arguments);
