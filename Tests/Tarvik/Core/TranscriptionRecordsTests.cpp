/*
 * Pins the JSON and text forms of the transcription timing and segment records. Records are built
 * in memory, turned into JSON or a report, and compared with exact text or read back and compared
 * with ==. Altered copies of the same JSON then show which input is refused with a decoding error
 * and which values cannot be encoded. The report tests depend on process-wide locale state, which
 * has to be put back before the next test runs.
 */
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Base/FormatC.h"
#include "Base/Json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <unordered_set>

namespace {

TEST(TranscriptionTimings, FreshRecordRoundTripsItsUnsetClockValues) {
    const TranscriptionTimings fresh;
    const Json j = fresh.toJson();
    // An ASSERT, so the key checks below are skipped once the count is off. A field added to the
    // JSON form has to be counted here too.
    ASSERT_EQ(j.size(), 33u);
    EXPECT_EQ(j.begin().key(), "pipelineStart");
    EXPECT_EQ(j["pipelineStart"].get<double>(), DBL_MAX);
    EXPECT_EQ(j["inputAudioSeconds"].get<double>(), 0.001);
    // The trip goes through text, not just the Json object, so DBL_MAX must be printed with enough
    // digits to parse back to the identical double.
    EXPECT_EQ(TranscriptionTimings::fromJson(JsonCoding::parse(JsonCoding::dump(j))), fresh);

    // Each bad input starts from a new copy of the good JSON, so just one thing is wrong at a
    // time: first an absent key, then a number given as a string.
    Json missing = j;
    missing.erase("fullPipeline");
    EXPECT_THROW(TranscriptionTimings::fromJson(missing), JsonDecodingError);
    Json text = j;
    text["totalDecodingLoops"] = "3";
    EXPECT_THROW(TranscriptionTimings::fromJson(text), JsonDecodingError);
    TranscriptionTimings bad;
    // JSON has no NaN, so encoding must throw rather than write null or an unreadable token.
    bad.fullPipeline = 0.0 / 0.0;
    EXPECT_THROW(bad.toJson(), JsonEncodingError);
}

// With no time recorded the shares are zero over zero, hence nan%, while the per-run column stays
// 0.00 even at 0 runs. The column widths and the missing final newline are part of the expected
// text.
const char* kFreshReport =
    "---- Transcription Timings ----\n"
    "Audio Load:              0.00 ms /      1 runs (    0.00 ms/run)   nan%\n"
    "Audio Processing:        0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "Mels:                    0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "Encoding:                0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "Matrices Init:           0.00 ms /      1 runs (    0.00 ms/run)   nan%\n"
    "Decoding:                0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "Non-inference:           0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "- Logit Filtering:       0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "- Sampling:              0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "- Kv Caching:            0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "- Word Timestamps:       0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "- Windowing:             0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "Fallbacks:               0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "Decoding Full Loop:      0.00 ms /      0 runs (    0.00 ms/run)   nan%\n"
    "-------------------------------\n"
    "Model Load Time:               0.00 seconds\n"
    "- Prewarm:                     0.00 seconds\n"
    "- Encoder:                     0.00 seconds\n"
    "- Decoder:                     0.00 seconds\n"
    "- Tokenizer:                   0.00 seconds\n"
    "Inference Duration (Global):   0.00 seconds\n"
    "- Decoding Loop (Avg/window):  nan seconds\n"
    "- Audio Windows:               0.00\n"
    "Time to first token:           0.00 seconds\n"
    "Total Tokens:                  0\n"
    "Tokens per Second:             nan tok/s\n"
    "Real Time Factor:              0.000\n"
    "Speed Factor:                  inf\n"
    "Fallbacks:                     0.0";

TEST(TranscriptionTimings, ReportOfAFreshRunUnderACommaLocale) {
    // The desktop's locale must not turn "0.00" into "0,00".
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The pointer from setlocale may be overwritten by the next setlocale call, so the name is
    // copied before the locale changes.
    const std::string saved = previous ? previous : "C";
    // Returns null and changes nothing where de_DE is not installed; the comparison then still
    // runs, under the locale already in force.
    const bool haveComma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    const TranscriptionTimings fresh;
    // EXPECT rather than ASSERT: an ASSERT would return on failure and leave the comma locale set
    // for later tests.
    EXPECT_EQ(fresh.report(0), kFreshReport) << (haveComma ? "under de_DE" : "in C");
    std::setlocale(LC_ALL, saved.c_str());
}

// The pipeline time is left unset, so the 2.0 s loop is the base for shares: 1.5 / 2.0 gives 75%,
// and the loop itself gives 100%.
TEST(TranscriptionTimings, ReportTakesSharesAgainstTheLongerOfPipelineAndLoop) {
    TranscriptionTimings t;
    t.decodingLoop = 2.0;
    t.decodingPredictions = 1.5;
    t.totalDecodingLoops = 3;
    t.totalDecodingFallbacks = 2;
    t.pipelineStart = 100;
    t.firstTokenTime = 100.25;
    const std::string r = t.report(17);
    // The leading newline ties each match to the start of a line, so an indented or prefixed label
    // cannot satisfy it. Per run: 1500 ms / 3 = 500 ms, and below 2000 ms / 3 = 666.67 ms.
    EXPECT_NE(r.find("\nDecoding:             1500.00 ms /      3 runs (  500.00 ms/run) 75.00%\n"), std::string::npos)
        << r;
    EXPECT_NE(r.find("\nDecoding Full Loop:   2000.00 ms /      3 runs (  666.67 ms/run) 100.00%\n"), std::string::npos);
    EXPECT_NE(r.find("\nTokens per Second:             inf tok/s\n"), std::string::npos);
    EXPECT_NE(r.find("\nSpeed Factor:                  inf\n"), std::string::npos);
    EXPECT_NE(r.find("\nTime to first token:           0.25 seconds\n"), std::string::npos);
    EXPECT_NE(r.find("\nTotal Tokens:                  17\n"), std::string::npos);
    // Two report lines begin with "Fallbacks:", so this takes the text from the last newline on.
    // That also proves the report ends without a newline.
    EXPECT_EQ(r.substr(r.rfind('\n')), "\nFallbacks:                     2.0");
    // The 17 goes to report() alone; this call takes no argument, so its result rests on the
    // record's own fields.
    EXPECT_EQ(t.tokensPerSecond(), INFINITY);
    EXPECT_DOUBLE_EQ(t.realTimeFactor(), 0.0);
}

TEST(CFormat, TimeWithPercentageAndShortestText) {
    // The time is in seconds but the total is in milliseconds: 1.5 s is 1500 ms, half of 3000.
    EXPECT_EQ(Logging::formatTimeWithPercentage(1.5, 3, 3000), " 1500.00 ms /      3 runs (  500.00 ms/run) 50.00%");
    // Zero runs must give 0.00 per run, not a division by zero; the share is unaffected.
    EXPECT_EQ(Logging::formatTimeWithPercentage(1.5, 0, 3000), " 1500.00 ms /      0 runs (    0.00 ms/run) 50.00%");
    EXPECT_EQ(shortestDoubleText(0), "0.0");
    EXPECT_EQ(shortestDoubleText(2), "2.0");
    EXPECT_EQ(shortestDoubleText(1.5), "1.5");
    // A NaN may carry a sign bit that some C libraries print as "-nan". Both signs must read
    // "nan", and the width of 5 still pads it.
    EXPECT_EQ(formatC("%.2f|%5.2f", 0.0 / 0.0, -(0.0 / 0.0)), "nan|  nan");
}

// Leaves words unset, so callers start from the absent case. The times are exact in binary, while
// values such as -0.12f are not and so exercise the float printing.
TranscriptionSegment sampleSegment() {
    TranscriptionSegment s;
    s.id = 4;
    s.seek = 480000;
    s.start = 30.5f;
    s.end = 32.25f;
    s.text = " Hello there.";
    s.tokens = {50258, 2425, 50364};
    s.tokenLogProbs = {{{50258, -0.12f}}, {{2425, -1.5f}}, {{50364, 0}}};
    s.temperature = 0.2f;
    s.avgLogprob = -0.54f;
    s.compressionRatio = 1.25f;
    s.noSpeechProb = 0.01f;
    return s;
}

TEST(TranscriptionSegment, JsonFormOmitsAbsentWordsAndKeysTokenLogProbsByDecimalIds) {
    TranscriptionSegment s = sampleSegment();
    // Comparing the whole string fixes key order as well as values. Floats must print in their
    // short form, -0.12 and not the longer digits of the widened double, and a zero prints as 0,
    // unlike the "0.0" of shortestDoubleText.
    EXPECT_EQ(JsonCoding::dump(s.toJson()),
              R"({"id":4,"seek":480000,"start":30.5,"end":32.25,"text":" Hello there.","tokens":[50258,2425,50364],)"
              R"("tokenLogProbs":[{"50258":-0.12},{"2425":-1.5},{"50364":0}],"temperature":0.2,"avgLogprob":-0.54,)"
              R"("compressionRatio":1.25,"noSpeechProb":0.01})");
    EXPECT_EQ(TranscriptionSegment::fromJson(s.toJson()), s);

    // The second word has no tokens, so an empty list must survive the trip too.
    s.words = std::vector<WordTiming>{{" Hello", {2425}, 30.5f, 31.0f, 0.9f}, {" there.", {}, 31.0f, 32.25f, 0.5f}};
    EXPECT_EQ(TranscriptionSegment::fromJson(JsonCoding::parse(JsonCoding::dump(s.toJson()))), s);
    EXPECT_FLOAT_EQ(s.duration(), 1.75f);

    Json j = s.toJson();
    // An explicit null reads as absent words, whereas avgLogprob, erased next, is required.
    j["words"] = nullptr;
    EXPECT_FALSE(TranscriptionSegment::fromJson(j).words);
    j.erase("avgLogprob");
    EXPECT_THROW(TranscriptionSegment::fromJson(j), JsonDecodingError);

    s.compressionRatio = INFINITY;
    EXPECT_THROW(s.toJson(), JsonEncodingError);
}

TEST(TranscriptionSegment, EqualityAndHashCoverEveryField) {
    const TranscriptionSegment a = sampleSegment();
    TranscriptionSegment b = a;
    b.tokenLogProbs[1][2425] = -1.25f;
    EXPECT_FALSE(a == b);
    TranscriptionSegment c = a;
    // An empty word list is not the same as no word list, so c must differ from a.
    c.words = std::vector<WordTiming>{};
    EXPECT_FALSE(a == c);
    // Four insertions leave three entries: the repeated a merges only if equal segments also hash
    // alike.
    std::unordered_set<TranscriptionSegment> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
