#include "Platform/Speech/SpeechRecognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include "Base/Cancellation.h"

namespace speech {

namespace {

constexpr std::size_t blockSamples = 2048;
// How much of the recording sets the decoder's cepstral mean before the words are searched.
constexpr std::size_t warmUpSamples = std::size_t(30) * sampleRate;

const std::filesystem::path systemModelFolder = "/usr/share/pocketsphinx/model/en-us";

// pocketsphinx logs every setting and every utterance to stderr. Its log target is process-wide, so it
// is silenced once here rather than per decoder (a "-logfn" per decoder would race between threads).
void silenceLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

Decoder makeDecoder(const ModelFiles& model) {
    if (!model.installed()) throw SpeechError(notInstalledMessage);
    silenceLog();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                                   model.languageModel.c_str(), "-dict", model.dictionary.c_str(), "-samprate",
                                   "16000", nullptr);
    if (!config) throw SpeechError("The system speech recognizer couldn't read its settings.");
    Decoder decoder(ps_init(config));
    cmd_ln_free_r(config);  // the decoder holds its own reference
    if (!decoder) throw SpeechError("The system speech recognizer couldn't load its model.");
    return decoder;
}

std::int16_t toInt16(float sample) {
    if (!(sample == sample)) return 0;  // NaN
    return std::int16_t(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

// Ends the utterance in progress and appends its text, if it has one.
void finishUtterance(ps_decoder_t* decoder, std::string& text) {
    if (ps_end_utt(decoder) < 0) throw SpeechError("The system speech recognizer failed.");
    std::int32_t score = 0;
    const char* hypothesis = ps_get_hyp(decoder, &score);
    if (!hypothesis || !*hypothesis) return;
    if (!text.empty()) text += ' ';
    text += hypothesis;
}

// Converts the samples (at most one block) to 16 bits and hands them to the decoder.
void feed(ps_decoder_t* decoder, std::span<const float> samples, std::vector<std::int16_t>& block) {
    std::transform(samples.begin(), samples.end(), block.begin(), toInt16);
    if (ps_process_raw(decoder, block.data(), samples.size(), FALSE, FALSE) < 0)
        throw SpeechError("The system speech recognizer failed.");
}

// A fresh decoder starts from the model's average channel (its cepstral mean) and learns the
// recording's own only gradually, so its first seconds come out garbled. The mean of the start of the
// recording, measured with the decoder's own front end, is given to it before the words are searched.
void warmUp(ps_decoder_t* decoder, std::span<const float> samples, std::vector<std::int16_t>& block,
            const std::stop_token& stop) {
    fe_t* frontEnd = ps_get_fe(decoder);
    feat_t* features = ps_get_feat(decoder);
    if (!frontEnd || !features || !features->cmn_struct) return;
    const auto width = std::size_t(fe_get_output_size(frontEnd));
    constexpr int rowsPerCall = 64;
    std::vector<mfcc_t> cepstra(width * rowsPerCall);
    std::vector<mfcc_t*> rows(rowsPerCall);
    for (int r = 0; r < rowsPerCall; ++r) rows[std::size_t(r)] = cepstra.data() + std::size_t(r) * width;
    std::vector<double> sum(width, 0.0);
    long frames = 0;
    auto add = [&](int32 count) {
        for (int32 r = 0; r < count; ++r)
            for (std::size_t c = 0; c < width; ++c) sum[c] += rows[std::size_t(r)][c];
        frames += count;
    };

    if (fe_start_utt(frontEnd) < 0) return;
    samples = samples.first(std::min(samples.size(), warmUpSamples));
    for (std::size_t start = 0; start < samples.size(); start += blockSamples) {
        throwIfCancelled(stop);
        const std::size_t count = std::min(blockSamples, samples.size() - start);
        std::transform(samples.begin() + std::ptrdiff_t(start), samples.begin() + std::ptrdiff_t(start + count),
                       block.begin(), toInt16);
        const std::int16_t* next = block.data();
        std::size_t left = count;
        while (left > 0) {
            int32 made = rowsPerCall;
            if (fe_process_frames(frontEnd, &next, &left, rows.data(), &made, nullptr) < 0) return;
            add(made);
            if (made == 0) break;  // the rest waits inside the front end for the next block
        }
    }
    int32 last = 0;
    if (fe_end_utt(frontEnd, rows[0], &last) < 0) return;
    add(last);
    if (frames == 0) return;
    std::vector<mfcc_t> mean(width);
    for (std::size_t c = 0; c < width; ++c) mean[c] = mfcc_t(sum[c] / double(frames));
    cmn_live_set(features->cmn_struct, mean.data());
}

}  // namespace

ModelFiles ModelFiles::system() {
    return {systemModelFolder / "en-us", systemModelFolder / "en-us.lm.bin",
            systemModelFolder / "cmudict-en-us.dict"};
}

bool ModelFiles::installed() const {
    std::error_code ignored;
    return std::filesystem::is_directory(acousticModel, ignored) &&
           std::filesystem::is_regular_file(languageModel, ignored) &&
           std::filesystem::is_regular_file(dictionary, ignored);
}

std::string recognize(std::span<const float> samples, const ModelFiles& model, std::stop_token stop) {
    throwIfCancelled(stop);
    Decoder decoder = makeDecoder(model);
    std::vector<std::int16_t> block(blockSamples);
    warmUp(decoder.get(), samples, block, stop);
    if (ps_start_utt(decoder.get()) < 0) throw SpeechError("The system speech recognizer failed.");
    std::string text;
    bool inSpeech = false;
    for (std::size_t start = 0; start < samples.size(); start += blockSamples) {
        throwIfCancelled(stop);
        feed(decoder.get(), samples.subspan(start, std::min(blockSamples, samples.size() - start)), block);
        const bool speaking = ps_get_in_speech(decoder.get()) != 0;
        if (inSpeech && !speaking) {
            finishUtterance(decoder.get(), text);
            if (ps_start_utt(decoder.get()) < 0) throw SpeechError("The system speech recognizer failed.");
        }
        inSpeech = speaking;
    }
    finishUtterance(decoder.get(), text);
    return text;
}

}  // namespace speech
