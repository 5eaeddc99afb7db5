/*
 * Puts a small random-weight model and its tokenizer on disk, and makes the spoken audio to run it
 * on, so tests can load an engine from local files with downloading off. The constructor writes
 * the files that engine() later loads, so an engine can be asked for at once. speech() goes
 * through speechFile(), which keeps the synthesised voice by name and repeats, cuts and saves it
 * at the length asked for.
 */
#include "TinyModelRig.h"

#include "AudioTestSupport.h"
#include "Tooling/WhisperTestModel.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;

// folder is declared before modelFolder_ in the class, so it is constructed first and its path can
// be used here.
TinyModelRig::TinyModelRig() : modelFolder_(folder.path() / "model") {
    writeRandomWhisperModel(modelFolder_, tinyTestDimensions(51865), 7);
    writeWhisperTestTokenizer(modelFolder_, 51865);
}

std::shared_ptr<Tarvik> TinyModelRig::engine() const {
    return Tarvik::create(TarvikConfig{.modelFolder = modelFolder_.string(),
                                       .tokenizerFolder = folder.path() / "hub",
                                       .load = true,
                                       .download = false});
}

fs::path TinyModelRig::speechFile(double seconds, const std::string& name) const {
    const fs::path spoken = folder.path() / ("spoken-" + name);
    if (!fs::exists(spoken))
        runTool("espeak-ng -v en-us -s 170 -w " + quoted(spoken.string()) +
                " 'Turn the lights off in the kitchen. Then open the window, please. Call me back when you get home.'");
    // Speech, a second of silence, speech again... cut or padded to the length asked for.
    const auto once = AudioProcessor::loadAudioAsFloatArray(spoken.string(), AudioInputOptions::ChannelMode::sumChannels());
    const auto total = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> samples;
    samples.reserve(total);
    // Whole rounds are added until the length is reached, so the last one may overshoot and
    // resize() trims it. The second of silence makes the loop end even if the voice file held no
    // samples.
    while (samples.size() < total) {
        samples.insert(samples.end(), once.begin(), once.end());
        samples.insert(samples.end(), 16000, 0.0f);
    }
    samples.resize(total);
    const fs::path path = folder.path() / name;
    writeFloatWav(path, 16000, 1, samples);
    return path;
}

std::vector<float> TinyModelRig::speech(double seconds) const {
    return AudioProcessor::loadAudioAsFloatArray(speechFile(seconds).string(), AudioInputOptions::ChannelMode::sumChannels());
}

DecodingOptions TinyModelRig::quickOptions(bool wordTimestamps) {
    DecodingOptions options;
    options.sampleLength = 24;
    options.temperatureFallbackCount = 1;
    options.wordTimestamps = wordTimestamps;
    return options;
}
