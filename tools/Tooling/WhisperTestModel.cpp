/*
 * Writes a Whisper model folder with random weights, and a small tokenizer to go with such a
 * model. The model part validates the dimensions, then writes the mel model and one weight bundle
 * each for encoder and decoder. The tokenizer part collects byte symbols, a few merges and the
 * special tokens, then assembles two JSON documents. Ids are handed out in the order tokens are
 * added, from 0 for symbols and merges and from the end-of-text id for the specials, so reordering
 * those steps changes the ids.
 */
#include "Tooling/WhisperTestModel.h"

#include "Base/AtomicFile.h"

#include "Platform/CoreML/Whisper/WhisperModelWriter.h"
#include "Tarvik/Core/Constants.h"
#include "Tooling/WhisperRandomWeights.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Keeps the whole bundle's tensors until the one write at the end. Both storage types start from
// the same floats.
void writeRandomBundle(const fs::path& folder, const std::string& name, const json& manifest,
                       const std::vector<WhisperTensorShape>& shapes, bool encoder, std::uint64_t seed,
                       WeightStorage storage) {
    std::vector<SafeTensorsEntry> tensors;
    for (const auto& shape : shapes) {
        auto values = randomWhisperTensor(shape, encoder, seed);
        tensors.push_back(storage == WeightStorage::float16 ? safeTensorF16(shape.name, shape.shape, values)
                                                            : safeTensorF32(shape.name, shape.shape, values));
    }
    writeModelBundle(folder, name, manifest, tensors);
}

}  // namespace

void writeRandomWhisperModel(const fs::path& folder, const WhisperDimensions& d, std::uint64_t seed,
                             WeightStorage storage) {
    d.validate();
    fs::create_directories(folder);
    writeWhisperMelModel(folder, d);
    // Both bundles can share the seed, since the encoder flag separates their value streams.
    writeRandomBundle(folder, "AudioEncoder", whisperEncoderManifest(d), whisperEncoderTensors(d), true, seed, storage);
    writeRandomBundle(folder, "TextDecoder", whisperDecoderManifest(d), whisperDecoderTensors(d), false, seed, storage);
}

namespace {

// The byte-level alphabet: printable Latin-1 bytes stand for themselves, the others move to U+0100
// and up (a space becomes "Ġ"). Gives the bytes in vocabulary order and each byte's symbol.
struct ByteAlphabet {
    // The position of a byte here becomes its token id.
    std::vector<int> order;
    std::vector<std::string> symbol = std::vector<std::string>(256);
};

const ByteAlphabet& byteAlphabet() {
    static const ByteAlphabet alphabet = [] {
        ByteAlphabet a;
        // The three ranges hold 94, 12 and 82 bytes, 188 in all, which leaves 68 to move. 0xAD,
        // the soft hyphen, is skipped here and moves too.
        for (int b = '!'; b <= '~'; ++b) a.order.push_back(b);
        for (int b = 0xA1; b <= 0xAC; ++b) a.order.push_back(b);
        for (int b = 0xAE; b <= 0xFF; ++b) a.order.push_back(b);
        // Copied while order holds only the unmoved bytes, whose code point is the byte itself.
        // From here both lists grow together, so points[i] belongs to order[i].
        std::vector<int> points = a.order;
        int moved = 0;
        for (int b = 0; b < 256; ++b)
            if (std::find(a.order.begin(), a.order.end(), b) == a.order.end()) {
                a.order.push_back(b);
                // Bytes move in rising order: a space is byte 32 with 32 moved before it, so it
                // gets 256 + 32 = 0x120.
                points.push_back(256 + moved++);
            }
        for (std::size_t i = 0; i < a.order.size(); ++i) {
            const int cp = points[i];
            std::string utf8;
            if (cp < 0x80) {
                utf8 += static_cast<char>(cp);
            } else {
                // Two UTF-8 bytes are enough, as the highest point is 256 + 67 = 323. For 0x120
                // they are 0xC4 0xA0.
                utf8 += static_cast<char>(0xC0 | (cp >> 6));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            }
            a.symbol[static_cast<std::size_t>(a.order[i])] = utf8;
        }
        return a;
    }();
    return alphabet;
}

// The byte-level symbols of a text, one per byte.
std::vector<std::string> symbolsOf(const std::string& text) {
    std::vector<std::string> symbols;
    // c is unsigned so that bytes from 0x80 up do not become negative indexes.
    for (unsigned char c : text) symbols.push_back(byteAlphabet().symbol[c]);
    return symbols;
}

json addedToken(int id, const std::string& content) {
    return json{{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
                {"rstrip", false},   {"normalized", false}, {"special", true}};
}

}  // namespace

void writeWhisperTestTokenizer(const fs::path& folder, int vocabularySize) {
    if (vocabularySize != 51864 && vocabularySize != 51865 && vocabularySize != 51866)
        throw std::invalid_argument("a Whisper vocabulary has 51864, 51865 or 51866 entries, not " +
                                    std::to_string(vocabularySize));
    const bool english = vocabularySize == 51864;
    const std::size_t languages = vocabularySize == 51866 ? 100 : 99;

    // The ordinary vocabulary: every byte, then merges that spell a few common words.
    json vocab = json::object();
    int next = 0;
    for (int b : byteAlphabet().order) vocab[byteAlphabet().symbol[static_cast<std::size_t>(b)]] = next++;
    json merges = json::array();
    static const char* words[] = {" the", " and", " hello", " world", " to", " of", " a", " is", " it", " that",
                                  " you", " this", " test", "ing", " speech", " we", " in", " for", " on", " with"};
    for (const char* word : words) {
        // A word grows one symbol at a time, and each prefix of two or more symbols becomes a
        // token. The first word adds Ġt, Ġth and Ġthe as 256, 257 and 258; " to" later finds Ġt
        // present and adds only Ġto.
        const auto symbols = symbolsOf(word);
        std::string joined = symbols[0];
        for (std::size_t i = 1; i < symbols.size(); ++i) {
            const std::string merged = joined + symbols[i];
            if (!vocab.contains(merged)) {
                // A space can part the two halves because a real space is already spelled Ġ.
                // Earlier merges take precedence in BPE, and this order puts a prefix ahead of
                // what extends it.
                merges.push_back(joined + " " + symbols[i]);
                vocab[merged] = next++;
            }
            joined = merged;
        }
    }

    // Ids between the last merge and this one stay unassigned.
    const int endOfText = english ? 50256 : 50257;
    std::vector<std::pair<int, std::string>> specials;
    int id = endOfText;
    specials.emplace_back(id++, "<|endoftext|>");
    specials.emplace_back(id++, "<|startoftranscript|>");
    for (std::size_t i = 0; i < languages; ++i) specials.emplace_back(id++, "<|" + Constants::languages()[i].second + "|>");
    specials.emplace_back(id++, "<|translate|>");
    specials.emplace_back(id++, "<|transcribe|>");
    specials.emplace_back(id++, "<|startoflm|>");
    specials.emplace_back(id++, "<|startofprev|>");
    specials.emplace_back(id++, vocabularySize == 51866 ? "<|nospeech|>" : "<|nocaptions|>");
    specials.emplace_back(id++, "<|notimestamps|>");
    // Makes 1501 stamps from 0.00 to 30.00 in steps of 0.02. Step 51 gives 51 / 50 = 1 and (51 %
    // 50) * 2 = 2, so <|1.02|>.
    for (int step = 0; step <= 1500; ++step) {
        char text[16];
        std::snprintf(text, sizeof text, "<|%d.%02d|>", step / 50, (step % 50) * 2);
        specials.emplace_back(id++, text);
    }
    // The specials are 8 fixed tokens, 99 or 100 languages and 1501 stamps. For 51865 the sum is
    // 50257 + 8 + 99 + 1501, so adding or dropping a token above trips this check.
    if (id != vocabularySize) throw std::logic_error("special tokens do not fill the vocabulary");

    json added = json::array();
    for (const auto& [tokenId, content] : specials) added.push_back(addedToken(tokenId, content));
    const auto special = [](const char* name) { return json{{"SpecialToken", {{"id", name}, {"type_id", 0}}}}; };
    const json sequence = {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
    json specialTokens = json::object();
    for (const char* name : {"<|startoftranscript|>", "<|notimestamps|>", "<|endoftext|>"}) {
        // The ids differ between vocabularies, so they are looked up by name. All three names are
        // in specials, so -1 does not survive the loop.
        int tokenId = -1;
        for (const auto& [i, content] : specials)
            if (content == name) tokenId = i;
        specialTokens[name] = json{{"id", name}, {"ids", {tokenId}}, {"tokens", {name}}};
    }
    // The single template turns a text into start, no-timestamps, text, end. The model can do
    // without an unknown token because each byte has a symbol in vocab.
    const json tokenizer = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", {special("<|startoftranscript|>"), special("<|notimestamps|>"), sequence, special("<|endoftext|>")}},
          {"pair", {special("<|startoftranscript|>"), special("<|notimestamps|>"), sequence,
                    {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}, special("<|endoftext|>")}},
          {"special_tokens", specialTokens}}},
        {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"vocab", vocab},
          {"merges", merges}}}};
    const json config = {{"tokenizer_class", "WhisperTokenizer"}, {"bos_token", "<|endoftext|>"},
                         {"eos_token", "<|endoftext|>"}, {"unk_token", "<|endoftext|>"},
                         {"model_max_length", 1024}};
    fs::create_directories(folder);
    for (const auto& [name, value] : {std::pair{"tokenizer.json", &tokenizer}, std::pair{"tokenizer_config.json", &config}}) {
        const std::string text = value->dump(2) + "\n";
        // fwrite reports a short write only through its count, so the callback turns that into an
        // exception.
        writeFileAtomically(folder / name, [&](std::FILE* file) {
            if (std::fwrite(text.data(), 1, text.size(), file) != text.size())
                throw std::runtime_error("cannot write " + (folder / name).string());
        });
    }
}

