/*
 * Runs the whole bake-off, from recordings through engines and clean-up to the report, and
 * compares exact pieces of the Markdown file and the console. Most tests replace the services with
 * scripted ones on a fake clock, so times come out as fixed numbers; two use the real speech
 * tools. A test changes its DevServices first and then builds the config from it, because the
 * cloud engine is made from those services. The report is read back from disk after the run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DevFakes.h"
#include "Support/TempFolder.h"
#include "Quillet/DevTools/Bakeoff.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class BakeoffRun : public testing::Test {
protected:
    // With no tick, reading the clock costs no time, so the times in a report come from sleeps
    // alone.
    void SetUp() override { fake.tick = 0; }

    // Only the child processes matter here: each one "succeeds", so every recording is made.
    DevServices toolsSucceed() {
        // No audio file is written, which does no harm as long as the engines in the test don't
        // open the path they are given.
        DevServices s = fake.services();
        s.run = [](const std::string&, const std::vector<std::string>&) { return true; };
        return s;
    }

    Bakeoff::Config oneClip(const DevServices& s) {
        Bakeoff::Config c;
        // The second part of a clip holds the names in the sentence; the cloud engine passes them
        // on as hints.
        c.clips = {{"Tell Marelle the deadline moved.", {"Marelle"}}};
        c.voices = {"en-gb", "en-029"};
        // A voice listed here is recorded a second time with noise, so one clip with these two
        // voices gives 3 recordings.
        c.noisyVoices = {"en-029"};
        c.loadLocalEngine = false;
        c.engines = {Bakeoff::cloudEngine(s, c.cloudPause, c.retryWait),
                     {"On-device: pocketsphinx", [](const fs::path&, const Bakeoff::Clip&) {
                          // The bar tests the escaping of table cells. It isn't counted as a word,
                          // so against "moved" the text has one wrong word in five, 20%.
                          return std::string("tell marelle the | deadline moves");
                      }}};
        return c;
    }

    // The services hold a pointer to this object, so it has to outlive them; as a fixture member
    // it does. The paths below are built from folder and must stay declared after it.
    FakeDev fake;
    TempFolder folder;
    fs::path scratch = folder.path(), report = scratch / "report.md";
};

TEST_F(BakeoffRun, ReportOfOneClipTwoVoices) {
    DevServices s = toolsSucceed();
    int call = 0;
    s.segments = [&](const fs::path& file, const std::optional<std::string>& language,
                     const std::vector<std::string>& hints) -> std::vector<API::Segment> {
        EXPECT_EQ(language, "en");
        EXPECT_EQ(hints, std::vector<std::string>{"Marelle"});
        ++call;
        // The noisy recording is told apart by its file name. The error carries false and is not
        // tried again, which keeps the count at one call for each recording.
        if (file.filename().string().find("noisy") != std::string::npos) throw APIError("Boom.", false);
        return {{"Tell Marelle the deadline moved.", -0.1}};
    };
    Bakeoff::Config config = oneClip(s);
    config.cleanupCases = {SelfTest::cleanupCases()[4]};  // "spoken punctuation"
    // The fake looks answers up by the exact raw text, so the key is taken from the case itself.
    fake.cleaned = {{config.cleanupCases[0].said, "Hello, how are you?"}};

    ASSERT_EQ(Bakeoff::run(report, s, config), 0) << fake.err.str();
    // A count above 3 would mean that the failed recording was tried again.
    EXPECT_EQ(call, 3);  // en-gb, en-029, en-029 noisy
    const std::string md = slurp(report);
    EXPECT_TRUE(md.starts_with("# On-device vs cloud bake-off (with local Whisper)\n\nRun: ")) << md;
    EXPECT_NE(md.find(" on this computer.\n\nOn-device language model availability: not available (test).\n\n"
                      "## Speech to text\n\n1 sentences x 2 voices (en-gb, en-029), plus room noise on en-029: "
                      "3 recordings per engine.\n"),
              std::string::npos)
        << md;
    // Cloud: two perfect clips and one failure; the 3.5 s pause counts in every turn's time.
    EXPECT_NE(md.find("| Cloud: Groq Whisper | 33.3% | 2 of 3 | 1 | 3.50 s | 3.50 s |\n"), std::string::npos) << md;
    // The same single error in each of three recordings averages to 20%. This engine has no pause,
    // so its time stays at zero, and a wrong transcript is not counted as a failure.
    EXPECT_NE(md.find("| On-device: pocketsphinx | 20.0% | 0 of 3 | 0 | 0.00 s | 0.00 s |\n"), std::string::npos) << md;
    // A failed recording still gets a details row, with the error in place of the transcript. It
    // counts as 100% wrong, so the cloud's average is (0 + 0 + 100) / 3 = 33.3%.
    EXPECT_NE(md.find("| Cloud: Groq Whisper | en-029 + noise | Tell Marelle the deadline moved. | ERROR: Boom. |"),
              std::string::npos)
        << md;
    EXPECT_EQ(md.find("| Cloud: Groq Whisper | en-gb"), std::string::npos);  // perfect: no details line
    // The local column fails because the fake services report a problem with the local model; that
    // message is shown as the answer and judged like one.
    EXPECT_NE(md.find("## Clean-up\n\nThe self-test's 1 checks (fillers, self-corrections, spoken punctuation, lists, "
                      "not answering questions, tone, spellings, other languages).\n\n"
                      "| case | Claude Haiku (cloud) | Local model |\n| --- | --- | --- |\n"
                      "| spoken punctuation | pass 0.00s | **fail** 0.00s: \u201cERROR: No local model here.\u201d |\n"
                      "| **total** | **1 of 1**, median 0.00 s | **0 of 1**, median 0.00 s |\n"),
              std::string::npos)
        << md;

    const std::string console = fake.out.str();
    // The console shortens "+ noise" to "+n" to keep the columns aligned.
    EXPECT_NE(console.find("  Cloud: Groq Whisper              en-029+n   FAIL WER 100%  3.50s\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("  On-device: pocketsphinx          en-gb           WER 20%  0.00s\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("\nClean-up\n  cloud  PASS 0.00s spoken punctuation\n  device FAIL 0.00s spoken punctuation"
                           "  got: \"ERROR: No local model here.\"\n"),
              std::string::npos)
        << console;
    EXPECT_TRUE(console.ends_with("\nReport: " + report.string() + "\n")) << console;
}

TEST_F(BakeoffRun, PipesInTranscriptsAndRateLimitedRetries) {
    DevServices s = toolsSucceed();
    int call = 0;
    s.segments = [&](const fs::path&, const std::optional<std::string>&,
                     const std::vector<std::string>&) -> std::vector<API::Segment> {
        // This error carries true, so the engine waits and tries again: one recording leads to 4
        // calls before it gives up.
        ++call;
        throw APIError("Groq is rate limiting requests. Try again in a minute.", true);
    };
    Bakeoff::Config config = oneClip(s);
    // The noisy voice en-029 is not among the voices now, so it adds no recording and exactly one
    // is left.
    config.voices = {"en-gb"};
    ASSERT_EQ(Bakeoff::run(report, s, config), 0);
    EXPECT_EQ(call, 4);
    const std::string md = slurp(report);
    // The waits move the fake clock, and the turn's time includes them: the usual 3.50 s plus 60 s
    // spent on retries.
    EXPECT_NE(md.find("| Cloud: Groq Whisper | 100.0% | 0 of 1 | 1 | 63.50 s | 63.50 s |\n"), std::string::npos) << md;
    // A bar inside a transcript would start a new table cell, so it is written as a slash.
    EXPECT_NE(md.find("| On-device: pocketsphinx | en-gb | Tell Marelle the deadline moved. | tell marelle the / "
                      "deadline moves |"),
              std::string::npos)
        << md;
}

TEST_F(BakeoffRun, NoSynthesiserMeansNoRecordings) {
    DevServices s = fake.services();  // every child process fails
    // Failing tools don't fail the run: it still writes a report and returns 0.
    ASSERT_EQ(Bakeoff::run(report, s, oneClip(s)), 0);
    const std::string md = slurp(report);
    EXPECT_NE(md.find(": 0 recordings per engine.\n"), std::string::npos) << md;
    // With no recordings there is nothing to divide by, and the averages have to come out as 0
    // rather than as NaN.
    EXPECT_NE(md.find("| Cloud: Groq Whisper | 0.0% | 0 of 0 | 0 | 0.00 s | 0.00 s |\n"), std::string::npos);
    EXPECT_NE(md.find("| --- | --- | --- | --- |\n\n\n</details>\n\n"), std::string::npos) << md;
    // oneClip leaves cleanupCases at its default, which is empty, so the totals have no cases
    // either.
    EXPECT_NE(md.find("| **total** | **0 of 0**, median 0.00 s | **0 of 0**, median 0.00 s |\n"), std::string::npos);
}

TEST_F(BakeoffRun, AReportThatCannotBeWrittenIsAnError) {
    DevServices s = fake.services();
    // The folder "missing" is not created by the run, so opening the report fails and the status
    // is 1.
    EXPECT_EQ(Bakeoff::run(scratch / "missing" / "report.md", s, oneClip(s)), 1);
    EXPECT_NE(fake.err.str().find("Couldn't write the report to " + (scratch / "missing" / "report.md").string()),
              std::string::npos);
    // The closing line with the report's path must not appear when there is no report.
    EXPECT_EQ(fake.out.str().find("Report: "), std::string::npos);
}

TEST_F(BakeoffRun, DownloadProgressLines) {
    DevServices s = fake.services();
    s.localLoad = [](const std::function<void(double)>& progress) {
        // 0.107 is rounded to 11%. 0.15 is too small a step after it and prints no line, which
        // keeps a long download from flooding the console.
        for (const double p : {0.0, 0.107, 0.15, 0.5, 1.0}) progress(p);
    };
    Bakeoff::Config config = oneClip(s);
    config.loadLocalEngine = true;
    // The status is left unchecked because this test is about the console text alone.
    Bakeoff::run(report, s, config);
    EXPECT_NE(fake.out.str().find("Loading local Whisper (downloads about 600 MB the first time)\u2026\n"
                                  "  download 0%\n  download 11%\n  download 50%\n  download 100%\n  ready in 0 s\n"),
              std::string::npos)
        << fake.out.str();
}

// The real synthesiser and converter for one clip and one voice, and a cloud that hears it perfectly.
TEST_F(BakeoffRun, RealRecordings) {
    DevServices s = fake.services();
    // This starts the real programs, so the test needs them installed.
    s.run = devtools::runTool;
    // The paths are kept so that the working folder can be looked for once the run is over.
    std::vector<fs::path> heardFiles;
    s.segments = [&](const fs::path& file, const std::optional<std::string>&,
                     const std::vector<std::string>&) -> std::vector<API::Segment> {
        heardFiles.push_back(file);
        // A file of more than 1000 bytes shows that there is sound in it and not just a header.
        EXPECT_GT(fs::file_size(file), 1000u);
        return {{"Tell Marelle the deadline moved.", -0.1}};
    };
    Bakeoff::Config config = oneClip(s);
    config.voices = {"en-us+f3"};
    config.noisyVoices = {"en-us+f3"};
    config.cleanupCases = {};
    ASSERT_EQ(Bakeoff::run(report, s, config), 0);
    // The same voice is in both lists, so its clip is heard twice, first clean and then with
    // noise.
    ASSERT_EQ(heardFiles.size(), 2u);
    EXPECT_EQ(heardFiles[1].filename(), "en-us+f3-0-noisy.m4a");
    EXPECT_FALSE(fs::exists(heardFiles[0].parent_path()));  // the working folder is gone
    EXPECT_NE(slurp(report).find(": 2 recordings per engine.\n"), std::string::npos);
}

// One clip spoken by one voice, heard by the real system recognizer; the cloud is a fake.
TEST_F(BakeoffRun, SystemRecognizerForReal) {
    // The real services are taken whole, then the console, the cloud calls and the sleep are
    // replaced, so nothing goes over the network for them and the pauses take no time.
    DevServices s = DevServices::real();
    s.out = &fake.out;
    s.err = &fake.err;
    s.segments = [](const fs::path&, const std::optional<std::string>&,
                    const std::vector<std::string>&) -> std::vector<API::Segment> { return {{"Can we move the review to Thursday at three?", -0.1}}; };
    s.cleanup = [](std::string_view, CleanupLevel, Tone, const std::vector<std::string>&) {
        return std::string("Hello, how are you?");
    };
    s.sleep = [](double) {};
    // The default engines are built from s, so the replacements above have to be in place by now.
    Bakeoff::Config config = Bakeoff::Config::defaults(s);
    config.clips = {Bakeoff::clips()[0]};
    config.voices = {"en-us+m3"};
    // With no noisy voices the report's sentence has an empty list after "room noise on", as
    // expected below.
    config.noisyVoices = {};
    config.cleanupCases = {SelfTest::cleanupCases()[4]};
    ASSERT_EQ(config.engines.size(), 2u);  // no local Whisper model on disk here
    ASSERT_EQ(Bakeoff::run(report, s, config), 0) << fake.err.str();

    const std::string md = slurp(report);
    EXPECT_NE(md.find("## Speech to text\n\n1 sentences x 1 voices (en-us+m3), plus room noise on : 1 recordings per "
                      "engine.\n"),
              std::string::npos)
        << md;
    // The fake cloud answers at once, but a loaded machine can still show a hundredth of a second.
    EXPECT_NE(md.find("| Cloud: Groq Whisper | 0.0% | 1 of 1 | 0 | 0.0"), std::string::npos) << md;
    // The recognizer heard something and did not fail; how well it hears synthetic speech is what the
    // bake-off is there to measure, not this test.
    const auto line = md.find("| On-device: pocketsphinx | ");
    ASSERT_NE(line, std::string::npos) << md;
    // An offset of 27 lands just after the bar before the number; stod skips the space there and
    // stops at the percent sign.
    const double rate = std::stod(md.substr(line + 27));
    // Extra words count as errors, so the rate can go above 100% and the bound leaves room for
    // that.
    EXPECT_LE(rate, 200.0) << md;
    EXPECT_EQ(md.find("| On-device: pocketsphinx | en-us+m3 | Can we move the review to Thursday at three? | ERROR"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find(" | 0 | ", line), std::string::npos) << md;
    EXPECT_NE(md.find("| spoken punctuation | pass "), std::string::npos) << md;
}

// With the local model available, its column is the local clean-up step's answer, trimmed and judged.
TEST_F(BakeoffRun, LocalModelColumn) {
    DevServices s = fake.services();
    // An empty optional means there is no problem, so the local model is asked instead of being
    // reported as unavailable.
    s.cleanupProblem = [] { return std::optional<std::string>(); };
    std::vector<std::string> asked;
    s.localCleanup = [&](const std::string& raw, CleanupLevel level, Tone style, const std::vector<std::string>& words) {
        // Everything the step receives goes into one flat list, so a single comparison covers the
        // text, level, tone and words in order.
        asked = {raw, std::string(toText(level)), std::string(toText(style))};
        asked.insert(asked.end(), words.begin(), words.end());
        return std::string("  Send the lease to Ferrandel and Quist.\n");
    };
    // Index 14 is the dictionary spelling case, so the order of the case table matters here.
    const SelfTest::Case& spelling = SelfTest::cleanupCases()[14];
    // This string hides the fixture's path of the same name; cleanupComparison adds its table to
    // it and writes no file.
    std::string report;
    Bakeoff::cleanupComparison(report, s, {spelling});
    EXPECT_EQ(asked, (std::vector<std::string>{spelling.said, "light", "formal", "Ferrandel", "Quist"}));
    // The cloud column fails because the fake has no answer for this text, and the thrown error is
    // shown as the answer.
    EXPECT_NE(report.find("| dictionary spelling | **fail** 0.00s: \u201cERROR: No answer scripted.\u201d | pass 0.00s |\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("| **total** | **0 of 1**, median 0.00 s | **1 of 1**, median 0.00 s |"), std::string::npos);
}

}  // namespace
