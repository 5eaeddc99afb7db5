#pragma once
// A weights file's large-product matrices as the bfloat16 path keeps them on this processor
// (converted from the file's type, laid out in the products' tiles where they take tiles), kept in a
// file of their own beside it, "weights.prepared" beside "weights.safetensors": the first load on the
// bfloat16 path makes them and writes the file, and every load after it maps them in place from it,
// as the float32 path maps the weights file, instead of converting and laying them out in fresh
// memory again. The file goes with its model's folder.
//
// The file: the 8 bytes "QPREPWT\n", an 8-byte little-endian header length, a JSON header
// {"version", "source": the weights file's identity, "size": the file's own length in bytes,
// "matrices": [{"name", "n", "k", "layout": "rows" | "tiles", "offset", "values"}]}, then each
// matrix's bfloat16 values at its offset (a multiple of 4096). It is only ever used whole and as
// made from the weights file as it is now: one of another version, made from another file or from
// this one before it changed (any part of SafeTensorsFileIdentity differs), cut or grown, or with a
// header that does not parse or a matrix outside it, is not used at all, and the load that finds it
// so makes the matrices afresh and writes the file again (atomically: a temporary file renamed over
// it). A matrix of other dimensions or another layout than this processor's is made afresh too.

#include "Platform/CoreML/SafeTensors.h"
#include "Platform/CoreML/Whisper/HalfKernels.h"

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
    // Whether the prepared file beside `source` is whole and made from it as it is now (its header
    // checked only, not its matrices' layouts).
    static bool isCurrent(const SafeTensorsFile& source);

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
    // nor in place in the weights file). False when
    // that write failed (a folder that is read-only, a full disk): the model is whole all the same,
    // and the next load makes the matrices again.
    bool finish();

    // Whether any matrix came from the file.
    bool usedFile() const { return found_ > 0; }

private:
    struct Entry {
        std::string name;
        std::size_t n = 0, k = 0;
        WeightLayout layout = WeightLayout::rows;
        std::size_t offset = 0, values = 0;
        const std::uint16_t* data = nullptr;  // where the values are now (this file's mapping or the model's)
    };
    std::filesystem::path path_;
    SafeTensorsFileIdentity source_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::vector<Entry> held_;    // the file's, when it is whole and current
    std::vector<Entry> model_;   // every matrix the model keeps, in the order it asked for them
    std::size_t found_ = 0;
    bool added_ = false;
};

}  // namespace whisper
