#pragma once
// What a Whisper model folder holds: the sizes of a checkpoint, the tensors each of the three models
// keeps (named as public checkpoints name them, without their "model.encoder." / "model.decoder."
// prefix), the features of their manifests, and the "config" object of each manifest.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* whisperMelKind = "whisper.melspectrogram";
inline constexpr const char* whisperEncoderKind = "whisper.audio_encoder";
inline constexpr const char* whisperDecoderKind = "whisper.text_decoder";

struct WhisperDimensions {
    int melBins = 80;
    int width = 384;
    int encoderLayers = 4;
    int encoderHeads = 6;
    int encoderFfnWidth = 1536;
    int decoderLayers = 4;
    int decoderHeads = 6;
    int decoderFfnWidth = 1536;
    int vocabularySize = 51865;
    int audioSamples = 480000;  // one 30-s window at 16 kHz
    int melFrames = 3000;
    int audioFrames = 1500;     // encoder positions
    int textPositions = 448;    // learned decoder positions
    int cacheLength = 224;      // S, the key-value cache the engine passes
    std::vector<std::array<int, 2>> alignmentHeads;  // [decoder layer, head]

    // Throws std::invalid_argument naming the first size that cannot work, or that lies beyond the
    // bounds a model of ours can have (several times the largest Whisper's, so that sizes read from a
    // file never make anyone allocate without bound).
    void validate() const;
    // E, the rows of the key-value caches: decoderLayers × width.
    int cacheRows() const { return checkedProduct(decoderLayers, width, "decoderLayers × width"); }

    // a × b, or std::invalid_argument naming `what` when the product does not fit an int.
    static int checkedProduct(int a, int b, const char* what);
};

struct WhisperTensorShape {
    std::string name;
    std::vector<std::int64_t> shape;
    // Set for a matrix that model files hold transposed, [inputs, outputs], as the decoder keeps it
    // (named "<projection>.transposed_weight"): the checkpoint's name for it in its own order,
    // [outputs, inputs] ("<projection>.weight"), which files written before held instead.
    std::string transposeOf;
};

// The tensors of each model as its weights file holds them, in the order the writers write them.
std::vector<WhisperTensorShape> whisperMelTensors(const WhisperDimensions& d);
std::vector<WhisperTensorShape> whisperEncoderTensors(const WhisperDimensions& d);
std::vector<WhisperTensorShape> whisperDecoderTensors(const WhisperDimensions& d);

// The tensor a checkpoint holds for one of those: the same, or for a transposed one its checkpoint
// name and shape.
WhisperTensorShape whisperCheckpointTensor(const WhisperTensorShape& tensor);
// A [rows, columns] matrix of `elementBytes`-byte values as its transpose, [columns, rows].
std::vector<std::byte> transposedMatrixBytes(const std::byte* values, std::size_t rows, std::size_t columns,
                                             std::size_t elementBytes);

// Full manifests ("format", "formatVersion", "kind", "inputs", "outputs", "config", "weights").
nlohmann::ordered_json whisperMelManifest(const WhisperDimensions& d);
nlohmann::ordered_json whisperEncoderManifest(const WhisperDimensions& d);
nlohmann::ordered_json whisperDecoderManifest(const WhisperDimensions& d);

// [layer, head] pairs from a list of two-integer lists; throws std::invalid_argument for anything else.
std::vector<std::array<int, 2>> whisperAlignmentHeads(const nlohmann::json& list);

// Reads the sizes back from a manifest's "config" of the given kind; strict: a missing or
// non-integral field throws std::invalid_argument naming it.
WhisperDimensions whisperDimensionsFromConfig(const nlohmann::json& config, const std::string& kind);
