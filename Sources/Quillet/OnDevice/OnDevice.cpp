#include "Quillet/OnDevice/OnDevice.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Audio/AudioFileReader.h"
#include "Platform/Common/Cancellation.h"
#include "QuilletCore/Text/UnicodeText.h"

namespace OnDevice {

namespace {

std::mutex modelMutex;
std::optional<speech::ModelFiles> modelOverride;

speech::ModelFiles modelFiles() {
    std::lock_guard lock(modelMutex);
    return modelOverride.value_or(speech::ModelFiles::system());
}

// The file as 16 kHz mono samples: channels averaged, other rates resampled linearly (the recorder
// already writes 16 kHz mono, so that path only serves other files).
std::vector<float> loadMono16k(const std::filesystem::path& file, const std::stop_token& stop) {
    audio::AudioFileReader reader(file);
    std::vector<float> mono;
    std::vector<std::vector<float>> chunk;
    for (;;) {
        throwIfCancelled(stop);
        for (auto& channel : chunk) channel.clear();
        const std::size_t frames = reader.read(chunk, 1u << 15);
        if (frames == 0) break;
        const std::size_t old = mono.size();
        mono.resize(old + frames, 0.0f);
        for (const auto& channel : chunk)
            for (std::size_t i = 0; i < frames; ++i) mono[old + i] += channel[i];
        if (chunk.size() > 1)
            for (std::size_t i = old; i < mono.size(); ++i) mono[i] /= float(chunk.size());
    }
    const double rate = reader.sampleRate();
    if (rate == speech::sampleRate || mono.size() < 2) return mono;
    const double step = rate / speech::sampleRate;
    const auto count = std::size_t(double(mono.size() - 1) / step) + 1;
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double at = double(i) * step;
        const auto left = std::size_t(at);
        const std::size_t right = std::min(left + 1, mono.size() - 1);
        const auto fraction = float(at - double(left));
        out[i] = mono[left] + (mono[right] - mono[left]) * fraction;
    }
    return out;
}

}  // namespace

bool transcriberInstalled() { return modelFiles().installed(); }

std::string locale(const std::optional<std::string>&) { return "en-US"; }

std::string transcribe(const std::filesystem::path& file, const std::optional<std::string>& language,
                       const std::vector<std::string>&, std::stop_token stop) {
    (void)locale(language);
    const speech::ModelFiles model = modelFiles();
    // Said before the recording is read: a missing package is the problem to fix, not the file.
    if (!model.installed()) throw speech::SpeechError(speech::notInstalledMessage);
    const std::vector<float> samples = loadMono16k(file, stop);
    return text::trim(speech::recognize(samples, model, stop), text::TrimSet::whitespaceAndNewlines);
}

void setModelFiles(std::optional<speech::ModelFiles> files) {
    std::lock_guard lock(modelMutex);
    modelOverride = std::move(files);
}

}  // namespace OnDevice
