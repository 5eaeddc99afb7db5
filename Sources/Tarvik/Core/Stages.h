#pragma once
// The stages one transcription drives, with the tokenizer they share: the facade holds them, and
// every TranscribeTask it makes gets a copy. Built with designated initialisers; a stage left out is
// none.

#include <memory>

class AudioProcessing;
class AudioEncoding;
class FeatureExtracting;
class SegmentSeeking;
class TextDecoding;
class WhisperTokenizer;

struct Stages {
    std::shared_ptr<AudioProcessing> audioProcessor = nullptr;
    std::shared_ptr<AudioEncoding> audioEncoder = nullptr;
    std::shared_ptr<FeatureExtracting> featureExtractor = nullptr;
    std::shared_ptr<SegmentSeeking> segmentSeeker = nullptr;
    std::shared_ptr<TextDecoding> textDecoder = nullptr;
    std::shared_ptr<WhisperTokenizer> tokenizer = nullptr;
};
