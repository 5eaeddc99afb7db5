/*
 * Checks how transcription results are written out as SubRip, WebVTT and JSON files, and how a
 * result turns into JSON and log lines. The writer tests share one three-segment fixture and a
 * temporary folder: each writer gets the folder, writes a named file, and the test compares its
 * exact text. Later steps write to the same name again, to show that a good write replaces the
 * file and a failed one keeps it. The two last tests need no files and work on results in memory.
 */
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Utilities/ResultWriting.h"
#include "Base/Json.h"

#include "PellarCore/Logging/Logging.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ResultWriters : public ::testing::Test {
protected:
    std::string read(const std::string& name) const { return readFile(dir / name); }
    // The three segments cover the ways a cue can arise: no word list, a filled word list, and a
    // word list that is present but empty. Only the filled list replaces its segment's text and
    // times, so " not written" must not appear in any cue.
    static TranscriptionResult fixture() {
        TranscriptionSegment first;
        first.id = 9;  // cue numbers do not follow ids
        first.start = 0;
        // The nearest float to 2.07 is slightly below it, so cutting to milliseconds gives 2.069.
        // The 4.2f below likewise becomes 4.199.
        first.end = 2.07f;
        first.text = " Hello there.";
        first.tokens = {50364, 2425, 50467};
        TranscriptionSegment second;
        second.id = 3;
        second.start = 65.25f;
        second.end = 3725.5f;
        second.text = " not written";
        second.words = std::vector<WordTiming>{{" Good", {}, 65.25f, 66.0f, 0.9f}, {" bye", {}, 66.0f, 4.2f, 0.8f}};
        TranscriptionSegment third;
        third.start = 4000;
        third.end = 4001.5f;
        third.text = " Empty words.";
        third.words = std::vector<WordTiming>{};
        return TranscriptionResult("Hello there.", {first, second, third}, "en");
    }

    TempFolder scratch;
    // Has to stay below scratch, because members are initialised in declaration order and this one
    // reads scratch.path().
    fs::path dir = scratch.path();
};

TEST_F(ResultWriters, SubRipAndWebVttCuesOnASmallFixture) {
    const TranscriptionResult result = fixture();
    WriteSRT srt(dir.string());
    auto written = srt.write(result, "talk.wav");
    ASSERT_TRUE(written.isSuccess());
    // The extension is appended to the given name, not exchanged for the ".wav" already there.
    EXPECT_EQ(written.value(), "file://" + fs::absolute(dir / "talk.wav.srt").string());
    // Four cues come from three segments, as the second yields one per word. The cue " bye" ends
    // before it starts, and its times are written as they are.
    EXPECT_EQ(read("talk.wav.srt"),
              "1\n00:00:00,000 --> 00:00:02,069\n Hello there.\n\n"
              "2\n00:01:05,250 --> 00:01:06,000\n Good\n\n"
              "3\n00:01:06,000 --> 00:00:04,199\n bye\n\n"
              "4\n01:06:40,000 --> 01:06:41,500\n Empty words.\n\n");

    WriteVTT vtt(dir.string());
    ASSERT_TRUE(vtt.write(result, "talk").isSuccess());
    // WebVTT leaves out the hours below one hour, so 65.25 s is 01:05.250 while 4000 s is
    // 01:06:40.000.
    EXPECT_EQ(read("talk.vtt"),
              "WEBVTT\n\n"
              "00:00.000 --> 00:02.069\n Hello there.\n\n"
              "01:05.250 --> 01:06.000\n Good\n\n"
              "01:06.000 --> 00:04.199\n bye\n\n"
              "01:06:40.000 --> 01:06:41.500\n Empty words.\n\n");

    const TranscriptionResult empty;
    ASSERT_TRUE(srt.write(empty, "talk.wav").isSuccess());  // replaces the file
    // An empty result still succeeds: SubRip gives an empty file, WebVTT just its header.
    EXPECT_EQ(read("talk.wav.srt"), "");
    ASSERT_TRUE(vtt.write(empty, "talk").isSuccess());
    EXPECT_EQ(read("talk.vtt"), "WEBVTT\n\n");
}

// The second argument of formatTime forces the hours field and the third is the mark before the
// milliseconds. Times that are not finite come out as zero.
TEST_F(ResultWriters, FormatTimeTruncatesAndSurvivesOddTimes) {
    WriteSRT w(dir.string());
    struct Case {
        float seconds;
        const char* srt;
        const char* vtt;
    };
    const Case cases[] = {
        {3725.5f, "01:02:05,500", "01:02:05.500"},
        {65.25f, "00:01:05,250", "01:05.250"},
        {0, "00:00:00,000", "00:00.000"},
        {1.5f, "00:00:01,500", "00:01.500"},
        {360000, "100:00:00,000", "100:00:00.000"},
        {NAN, "00:00:00,000", "00:00.000"},
        {INFINITY, "00:00:00,000", "00:00.000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w.formatTime(c.seconds, true, ","), c.srt) << c.seconds;
        EXPECT_EQ(w.formatTime(c.seconds, false, "."), c.vtt) << c.seconds;
    }
    // The float nearest 1e30 leaves 2640 s modulo 3600, which is the 44 minutes, while the hours
    // stop at the largest 32-bit int.
    EXPECT_EQ(w.formatTime(1e30f, true, ","), "2147483647:44:00,000");
}

TEST_F(ResultWriters, JsonIsTheResultsOwnFormAndFailuresKeepTheOldFile) {
    TranscriptionResult result = fixture();
    WriteJSON json(dir.string());
    auto written = json.write(result, "my talk");
    ASSERT_TRUE(written.isSuccess());
    // The space is percent-encoded in the returned URL only; the file itself is named "my
    // talk.json".
    EXPECT_EQ(written.value(), "file://" + fs::absolute(dir).string() + "/my%20talk.json");
    const std::string text = read("my talk.json");
    EXPECT_NE(text.find("\n  \"segments\": ["), std::string::npos);
    EXPECT_EQ(JsonCoding::parse(text), result.toJson());
    EXPECT_EQ(TranscriptionResult::fromJson(JsonCoding::parse(text)).segments(), result.segments());

    // An infinite compression ratio cannot be JSON: the write fails and the previous file stays.
    result.modifySegments([](std::vector<TranscriptionSegment>& s) { s[0].compressionRatio = INFINITY; });
    auto failed = json.write(result, "my talk");
    ASSERT_FALSE(failed.isSuccess());
    // value() on a failed result throws the stored error, which is how the test learns its type.
    EXPECT_THROW(failed.value(), JsonEncodingError);
    EXPECT_EQ(read("my talk.json"), text);

    // A name cannot leave the folder, and a missing folder is not created.
    EXPECT_FALSE(json.write(result, "../escape").isSuccess());
    // The parent folder is checked too, since "../escape" would land there.
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.json"));
    WriteSRT missing((dir / "missing").string());
    auto noFolder = missing.write(result, "talk");
    ASSERT_FALSE(noFolder.isSuccess());
    EXPECT_THROW(noFolder.value(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A full result tells an absent seek time (null) from a missing key (an error), so a round trip
// needs the key even when there is no value.
TEST(TranscriptionResult, JsonWritesAnAbsentSeekTimeAsNullAndRequiresTheKey) {
    TranscriptionResult r("hi", {}, "en");
    Json j = r.toJson();
    EXPECT_EQ(JsonCoding::dump(j).find(R"("seekTime":null)") != std::string::npos, true);
    EXPECT_FALSE(TranscriptionResult::fromJson(j).seekTime());
    r.setSeekTime(12.5f);
    EXPECT_EQ(TranscriptionResult::fromJson(r.toJson()).seekTime(), 12.5f);
    j.erase("seekTime");
    EXPECT_THROW(TranscriptionResult::fromJson(j), JsonDecodingError);
    // The plain record leaves it out instead, and reads without it.
    EXPECT_FALSE(TranscriptionResultStruct::fromJson(j).seekTime);
    EXPECT_FALSE(TranscriptionResultStruct{}.toJson().contains("seekTime"));
}

// Segment b has no word list, so allWords() must step over it and still keep the order of a and c.
TEST(TranscriptionResult, AllWordsAndLogLines) {
    TranscriptionSegment a, b, c;
    a.words = std::vector<WordTiming>{{"one", {}, 0, 1, 1}};
    c.words = std::vector<WordTiming>{{"two", {}, 1, 2, 1}, {"three", {}, 2, 3, 1}};
    b.start = 1.5f;
    b.end = 3.25f;
    b.text = " middle";
    b.tokens = {1, 2, 3};
    b.id = 77;
    TranscriptionResult r("", {a, b, c}, "en");
    std::vector<std::string> words;
    for (const auto& w : r.allWords()) words.push_back(w.word);
    EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three"}));

    std::vector<std::string> lines;
    Logging::updateLogLevel(Logging::LogLevel::debug);
    // The callback holds a reference to the local `lines`, so it is removed before the first
    // assertion that could leave the test early.
    Logging::updateCallback([&](const std::string& line) { lines.push_back(line); });
    r.logSegments();
    r.logTimings();
    Logging::updateCallback(nullptr);
    Logging::updateLogLevel(Logging::LogLevel::none);
    ASSERT_EQ(lines.size(), 4u);
    // The number is the position in the list, not the id 77. Of the two spaces, one belongs to the
    // text.
    EXPECT_EQ(lines[1], "[Segment 1] [1.50 --> 3.25]  middle");
    EXPECT_NE(lines[3].find("\nTotal Tokens:                  3\n"), std::string::npos);

}

}  // namespace
