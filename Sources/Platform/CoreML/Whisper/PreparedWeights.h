#pragma once
// A weights file's large-product matrices as the bfloat16 path keeps them on this processor
// (converted from the file's type, laid out in the products' tiles where they take tiles), kept in a
// file of their own beside it, "weights.prepared" beside "weights.safetensors": the first load on the
// bfloat16 path makes them and writes the file, and every load after it maps them in place from it,
// as the float32 path maps the weights file, instead of converting and laying them out in fresh
// memory again. The file goes with its model's folder.
//
// Where that folder takes no file, or has no room for it (read-only, a full disk, a shared system
// folder), the file goes to the user's cache folder instead ($XDG_CACHE_HOME, by default ~/.cache,
// then "Quillet/prepared"), named by the weights' identity; where neither takes it, it is not kept, and
// every load makes the matrices again. A file written into the cache removes the files there made
// from weights that are no longer as they were (rewritten, removed), and one written beside its
// weights removes its copy in the cache.
//
// The file: the 8 bytes "QPREPWT\n", an 8-byte little-endian header length, a JSON header
// {"version", "source": the weights file's identity, "path": the weights file's path when it was
// written (what the cache's clean-up looks at), "size": the file's own length in bytes,
// "matrices": [{"name", "n", "k", "layout": "rows" | "tiles", "offset", "values"}]}, then each
// matrix's bfloat16 values at its offset (a multiple of 4096). It is only ever used whole and as
// made from the weights file as it is now: one of another version, made from another file or from
// this one before it changed (any part of SafeTensorsFileIdentity differs), cut or grown, or with a
// header that does not parse or a matrix outside it, is not used at all, and the load that finds it
// so makes the matrices afresh and writes the file again (atomically: a temporary file renamed over
// it). A matrix of other dimensions or another layout than this processor's is made afresh too.

#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace whisper {

class PreparedWeights {
public:
    // Bumped whenever what the file holds changes meaning (a tile layout, the header's fields).
    static constexpr int version = 1;

    // "weights.prepared" beside `weights`.
    static std::filesystem::path pathFor(const std::filesystem::path& weights);
    // The cache's folder for prepared files, and the file there for `source`'s.
    static std::filesystem::path cacheFolder();
    static std::filesystem::path cachePathFor(const SafeTensorsFile& source);
    // The prepared file of `source` that is whole and made from it as it is now, beside it or in the
    // cache (its header checked only, not its matrices' layouts); none when neither is.
    static std::optional<std::filesystem::path> currentFile(const SafeTensorsFile& source);
    static bool isCurrent(const SafeTensorsFile& source) { return currentFile(source).has_value(); }

    // Where a prepared file of `bytes` made for `source` now goes: beside it where its folder takes a
    // file and has room for it, else in the cache where that does, else nowhere. Each refusal says
    // why, for a log ("Read-only file system", "needs 1,235 MB, 410 MB free").
    struct Place {
        enum class Kind { besideWeights, cache, nowhere } kind = Kind::besideWeights;
        std::filesystem::path file;  // empty for nowhere
        std::string besideRefusal;   // why not beside the weights; empty where it goes there
        std::string cacheRefusal;    // why not in the cache either, for nowhere
    };
    static Place placeFor(const SafeTensorsFile& source, std::uint64_t bytes);
    // About the bytes a prepared file takes for the encoder's or the decoder's weights of these
    // dimensions (the tiles' padding left out).
    static std::uint64_t expectedBytes(const WhisperDimensions& dimensions, bool encoder);

    // The prepared file beside `source`, mapped when it is whole and current; otherwise none used.
    // Never throws for what the file holds.
    explicit PreparedWeights(const SafeTensorsFile& source);
    ~PreparedWeights();
    PreparedWeights(const PreparedWeights&) = delete;
    PreparedWeights& operator=(const PreparedWeights&) = delete;

    // The matrix `name` ([n, k], bfloat16 in `layout`), in place in the file, its pages brought in,
    // when the file holds it so; none otherwise. What it points to lives as long as this.
    std::optional<HalfMatrix> find(const std::string& name, std::size_t n, std::size_t k, WeightLayout layout);
    // A matrix the model made itself, to go into the file: its values must stay where they are until
    // finish().
    void add(const std::string& name, std::size_t n, std::size_t k, const HalfMatrix& matrix);
    // Once the model has every matrix: writes the file when the model made one (not found in the file,
    // nor in place in the weights file), where placeFor() says (a write that fails beside the weights
    // goes on to the cache). False when it could be written nowhere: the model is whole all the same,
    // and the next load makes the matrices again.
    bool finish();

    // Whether any matrix came from the file.
    bool usedFile() const { return found_ > 0; }
    // The bytes of the matrices the file found (whole and current) holds.
    std::size_t heldBytes() const {
        std::size_t bytes = 0;
        for (const auto& e : held_) bytes += e.values * 2;
        return bytes;
    }

private:
    struct Entry {
        std::string name;
        std::size_t n = 0, k = 0;
        WeightLayout layout = WeightLayout::rows;
        std::size_t offset = 0, values = 0;
        const std::uint16_t* data = nullptr;  // where the values are now (this file's mapping or the model's)
    };
    std::filesystem::path weights_;
    SafeTensorsFileIdentity source_;
    std::filesystem::path cachePath_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::vector<Entry> held_;    // the file's, when it is whole and current
    std::vector<Entry> model_;   // every matrix the model keeps, in the order it asked for them
    std::size_t found_ = 0;
    bool added_ = false;
};

}  // namespace whisper
