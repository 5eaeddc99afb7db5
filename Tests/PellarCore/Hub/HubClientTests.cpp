/*
 * Runs the hub client against a FakeHub on loopback and inspects both what the server saw and what
 * ended up on disk. The fixture writes a five-file repository, serves it and hands out clients
 * that download into a separate base folder. A snapshot lists the repository, fetches the matching
 * files and leaves a record for them under .hub/metadata, with .hub/partial empty afterwards.
 * Tests change the server or the local copy between calls, and that state carries over to later
 * steps of the same test, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "FakeHub.h"
#include "PellarCore/Hub/HubApiWrapper.h"
#include "PellarCore/Hub/HubClient.h"
#include "Base/Cancellation.h"
#include "Support/CommaLocale.h"
#include "Support/HangBound.h"

namespace fs = std::filesystem;
using hub::HubError;
using hub::Repo;

namespace {

// sha256("abc")
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// At 256 KiB this is the one file large enough for tests to see progress part-way and to cut or
// cancel a transfer in the middle.
const std::string kBigFile = "openai_whisper-base/TextDecoder.mlmodelc/weights/weight.bin";

// Gives a test its own folders and server. The member order matters: tree and base are built from
// scratch, and since members are destroyed in reverse, the server goes before the folder it
// serves.
class HubTest : public ::testing::Test {
protected:
    // The base folder is only named here, not created, so a test can tell from its existence
    // whether the client wrote anything.
    HubTest() : tree(scratch.path() / "tree"), base(scratch.path() / "base") {
        const fs::path repo = tree / "org" / "model";
        writeFile(repo / "config.json", R"({"name":"fixture"})");
        writeFile(repo / "openai_whisper-base" / "AudioEncoder.mlmodelc" / "weights" / "weight.bin", "abc");
        writeFile(repo / "openai_whisper-base" / "MelSpectrogram.mlmodelc" / "model.json", "{}");
        writeFile(repo / kBigFile, std::string(256 * 1024, 'w'));
        writeFile(repo / "openai_whisper-tiny" / "AudioEncoder.mlmodelc" / "model.json", "{}");
        fake = std::make_unique<FakeHub>(tree);
        // This is the only file given an ETag at the start, and it is the true digest of its
        // content "abc". The other files are sent without one.
        fake->setEtag("openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin", kAbcDigest);
    }

    // Online and offline clients share the same base folder, so an offline client sees what an
    // earlier online one downloaded. The idle timeout is short enough for a stalled transfer to
    // end the test soon.
    hub::Client client(bool offline = false, std::chrono::milliseconds idle = std::chrono::milliseconds(2000)) const {
        hub::ClientSettings settings;
        settings.downloadBase = base;
        settings.endpoint = fake->endpoint();
        settings.offline = offline;
        settings.idleTimeout = idle;
        return hub::Client(settings);
    }

    fs::path repoFolder() const { return base / "models" / "org" / "model"; }

    ScratchDir scratch;
    fs::path tree;
    fs::path base;
    std::unique_ptr<FakeHub> fake;
    const Repo repo{"org/model", hub::RepoType::models};
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every file below `folder` other than the client's bookkeeping.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> out;
    // A folder that does not exist counts as empty; the directory iterator would throw on it.
    if (!fs::exists(folder)) return out;
    // The iterator is advanced by hand because a range-for loop would give no access to
    // disable_recursion_pending, which keeps the walk out of .hub.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".hub") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out.push_back(it->path().lexically_relative(folder).generic_string());
    }
    // Directory order is unspecified, so the result is sorted before tests compare it with a
    // sorted list.
    return sorted(out);
}

}  // namespace

TEST(HubRepo, JsonFormAndDescription) {
    Repo repo{"org/name", hub::RepoType::models};
    EXPECT_EQ(hub::toJson(repo).dump(), R"({"id":"org/name","type":"models"})");
    EXPECT_EQ(hub::repoFromJson(nlohmann::json::parse(R"({"type":"datasets","id":"a/b"})")),
              (Repo{"a/b", hub::RepoType::datasets}));
    // The type must be one of the exact plural names: "model" is refused, and so is an object with
    // no type at all.
    EXPECT_THROW(hub::repoFromJson(nlohmann::json::parse(R"({"id":"a/b","type":"model"})")), std::invalid_argument);
    EXPECT_THROW(hub::repoFromJson(nlohmann::json::parse(R"({"id":"a/b"})")), std::invalid_argument);
    EXPECT_EQ(repo.description(), R"(Repo(id: "org/name", type: models))");
    EXPECT_FALSE(fromText<hub::RepoType>("Models"));
}

TEST(HubGlobs, ShellStyleMatchingListsEachPathOnce) {
    const std::vector<std::string> paths = {"config.json", "a/config.json", "a/b/config.json", "x/tokenizer.json"};
    EXPECT_EQ(hub::filterByGlobs(paths, {"*/config.json"}),
              (std::vector<std::string>{"a/config.json", "a/b/config.json"}));
    // "a/config.json" matches both patterns yet appears once, and the result keeps the order of
    // the input instead of the order of the patterns.
    EXPECT_EQ(hub::filterByGlobs(paths, {"*.json", "a/*"}), paths);
    // An empty pattern list selects everything, unlike a pattern that matches nothing.
    EXPECT_EQ(hub::filterByGlobs(paths, {}), paths);
    EXPECT_TRUE(hub::filterByGlobs(paths, {"*.bin"}).empty());
}

TEST(HubPaths, OnlyPlainRelativePathsAreSafe) {
    // Two dots are refused only as a whole path component, so "..a" and "a..b" pass.
    for (const char* good : {"a", "a/b.json", "openai_whisper-base/x.mlmodelc/weights/weight.bin", "..a", "a..b"})
        EXPECT_TRUE(hub::isSafeRelativePath(good)) << good;
    // These are std::string and not char pointers because of the last one: its explicit length of
    // 3 keeps the embedded NUL, where a C string would end at "a" and be accepted.
    for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a/..", "./a", "a//b", "a/", "a\\b",
                                  std::string("a\0b", 3)})
        EXPECT_FALSE(hub::isSafeRelativePath(bad)) << bad;
}

TEST_F(HubTest, ListsFilesAtARevisionFilteredByGlobs) {
    auto c = client();
    EXPECT_EQ(sorted(c.listFiles(repo, "main")).size(), 5u);
    // The patterns overlap on the encoder's weight file, which must still be listed once. The
    // leading star may match nothing, so the folder is found at the top level.
    EXPECT_EQ(sorted(c.getFilenames(repo, "main", {"*openai_whisper-base/*", "*/weights/*"})),
              sorted({"openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
                      "openai_whisper-base/MelSpectrogram.mlmodelc/model.json", kBigFile}));
    ASSERT_FALSE(fake->requests().empty());
    EXPECT_EQ(fake->requests().back().path, "/api/models/org/model/revision/main");
    EXPECT_FALSE(fake->requests().back().authorization);
    EXPECT_FALSE(fs::exists(base)) << "listing writes nothing";
}

TEST_F(HubTest, SnapshotDownloadsTheMatchingFilesIntoTheRepositoryFolder) {
    auto c = client();
    std::vector<double> fractions;
    fs::path folder = c.snapshot(repo, "main", {"*openai_whisper-base/*"},
                                 [&](const hub::Progress& p) { fractions.push_back(p.fractionCompleted()); });
    EXPECT_EQ(folder, repoFolder());
    EXPECT_EQ(folder, c.localRepoLocation(repo));
    EXPECT_EQ(filesBelow(folder), sorted({"openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
                                          "openai_whisper-base/MelSpectrogram.mlmodelc/model.json", kBigFile}));
    EXPECT_EQ(readFile(folder / "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin"), "abc");
    EXPECT_EQ(readFile(folder / kBigFile), std::string(256 * 1024, 'w'));
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Three files finishing one by one would account for just three steps, so more than that means
    // reports from within a file.
    EXPECT_GT(fractions.size(), 3u) << "the big file reports progress as its bytes arrive";
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(fs::is_empty(folder / ".hub" / "partial"));

    // A second snapshot at the same commit fetches nothing again; a new commit fetches again.
    const auto before = fake->fileRequests();
    // The count of file requests stays the same because the files and their records are already
    // there at this commit; the listing itself may still be asked for.
    c.snapshot(repo, "main", {"*openai_whisper-base/*"}, nullptr);
    EXPECT_EQ(fake->fileRequests(), before);
    fake->setCommit("fedcba9876543210fedcba9876543210fedcba98");
    c.snapshot(repo, "main", {"config.json"}, nullptr);
    EXPECT_EQ(fake->fileRequests(), before + 1);
}

TEST_F(HubTest, ProgressCountsFilesAndBytes) {
    // A file is worth 100 units, so three files make 300. One finished file plus half of the next
    // gives 150, a fraction of 0.5.
    hub::Progress progress(3);
    EXPECT_EQ(progress.description(), "Progress(completed 0/300, fraction 0.000)");
    progress.completeFile();
    progress.setCurrentFileFraction(0.5);
    progress.setCurrentFileFraction(0.25);  // never moves back
    EXPECT_EQ(progress.description(), "Progress(completed 150/300, fraction 0.500)");
    progress.completeFile();
    progress.completeFile();
    // This is the fourth completion for three files; the fraction stays at 1.0 and does not run
    // past it.
    progress.completeFile();
    EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 1.0);
    // With no files to fetch the work counts as done, which also avoids dividing zero by zero.
    EXPECT_DOUBLE_EQ(hub::Progress(0).fractionCompleted(), 1.0);
}

// The progress line reads the same on a desktop whose numbers have a decimal comma.
TEST_F(CommaLocale, HubProgressLineKeepsItsDecimalPoint) {
    // Makes sure the comma locale is really in force; without it the check below would pass and
    // prove nothing.
    ASSERT_EQ(plainPrintf(0.5), "0,50");
    hub::Progress progress(2);
    progress.setCurrentFileFraction(0.5);
    // Half of the first of two files is 50 of 200 units, hence 0.250.
    EXPECT_EQ(progress.description(), "Progress(completed 50/200, fraction 0.250)");
}

TEST_F(HubTest, UnsafeListingsAreRefusedAndNothingIsWritten) {
    const std::vector<std::string> listings = {
        R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"../escaped.txt"}]})",
        R"({"siblings":[{"rfilename":"/tmp/absolute.txt"}]})",
        R"({"siblings":[{"rfilename":"a/../../escaped.txt"}]})",
        R"({"siblings":[{"rfilename":".hub/metadata/config.json.json"}]})",
        R"({"siblings":[{"rfilename":"a\\..\\..\\escaped.txt"}]})",
    };
    // The first listing starts with a harmless name, so the whole listing has to be checked before
    // the first file is fetched. The .hub entry is refused because it would land in the client's
    // own bookkeeping.
    for (const auto& listing : listings) {
        fake->setListing("org/model", listing);
        auto c = client();
        EXPECT_THROW(c.getFilenames(repo, "main", {}), HubError) << listing;
        try {
            c.snapshot(repo, "main", {}, nullptr);
            ADD_FAILURE() << "snapshot accepted " << listing;
        } catch (const HubError& e) {
            EXPECT_NE(std::string(e.what()).find("Refused a file path"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(filesBelow(scratch.path() / "base").empty()) << listing;
        // This is where "../escaped.txt" would land when joined to the repository folder,
        // base/models/org/model.
        EXPECT_FALSE(fs::exists(base / "models" / "org" / "escaped.txt"));
    }
    EXPECT_EQ(fake->fileRequests(), 0u);
}

// One name as a file and as a folder, in the listing or between the listing and the local copy, is the
// hub's error, and its text names no folder of ours.
TEST_F(HubTest, ANameThatIsBothAFileAndAFolderIsTheHubsError) {
    // Returns the text of the hub's error. Another exception type fails the test but still returns
    // its text, so that the caller's message check shows what happened.
    const auto snapshotError = [&](const std::vector<std::string>& globs) -> std::string {
        try {
            client().snapshot(repo, "main", globs, nullptr);
        } catch (const HubError& e) {
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the hub's error: " << e.what();
            return e.what();
        }
        return "(no error)";
    };
    // The clash is tried with the file named before the path below it and after it, so detection
    // cannot depend on the order of the listing.
    for (const std::string listing : {R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"config.json/x"}]})",
                                      R"({"siblings":[{"rfilename":"a/b/c"},{"rfilename":"a/b"}]})"}) {
        fake->setListing("org/model", listing);
        const std::string message = snapshotError({});
        EXPECT_NE(message.find("both as a file and as a folder"), std::string::npos) << message;
        EXPECT_TRUE(filesBelow(base).empty()) << listing;
    }
    EXPECT_EQ(fake->fileRequests(), 0u);

    // An empty body brings back the listing made from the tree. From here the listing is sound and
    // the clash is with a file already on disk, which shows up when the download is stored.
    fake->setListing("org/model", "");
    writeFile(repoFolder() / "openai_whisper-tiny", "a file where the listing has a folder");
    const std::string message = snapshotError({"openai_whisper-tiny/*"});
    EXPECT_NE(message.find("Could not store openai_whisper-tiny/AudioEncoder.mlmodelc/model.json from org/model"),
              std::string::npos)
        << message;
    // The message may name the file and the repository, but not the local folder they were meant
    // for.
    EXPECT_EQ(message.find(scratch.path().string()), std::string::npos) << message;
}

TEST_F(HubTest, ALinkInsideTheRepositoryCannotLeadAWriteOutside) {
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(repoFolder());
    // The listed names are plain relative paths, so checking their text is not enough: the client
    // has to notice that the folder on disk leads elsewhere.
    fs::create_directory_symlink(outside, repoFolder() / "openai_whisper-tiny");
    EXPECT_THROW(client().snapshot(repo, "main", {"openai_whisper-tiny/*"}, nullptr), HubError);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(HubTest, MalformedListingsAndHubErrorsFail) {
    // Arrays nested 50,000 deep could exhaust the stack of code that recurses once per level. The
    // client must report this like any other unreadable listing.
    const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
    for (const std::string& listing : std::vector<std::string>{"not json", R"({"sha":"x"})", R"({"siblings":[{"name":"x"}]})",
                                      R"({"siblings":[{"rfilename":7}]})", "[1,2]",
                                      R"({"siblings":[{"rfilename":"a"}],"x":)" + deep + "}"}) {
        fake->setListing("org/model", listing);
        try {
            client().getFilenames(repo, "main", {});
            ADD_FAILURE() << listing;
        } catch (const HubError& e) {
            EXPECT_NE(std::string(e.what()).find("unreadable file listing"), std::string::npos) << e.what();
        }
    }
    fake->setListing("org/model", "");
    try {
        // The tree has no folder for this repository, so the server answers the listing with 404
        // and the error carries that status.
        client().getFilenames(Repo{"org/missing", hub::RepoType::models}, "main", {});
        ADD_FAILURE();
    } catch (const HubError& e) {
        EXPECT_EQ(e.status, 404);
    }
    fake->setMode("config.json", FakeHub::Mode::serverError);
    try {
        client().snapshot(repo, "main", {"config.json"}, nullptr);
        ADD_FAILURE();
    } catch (const HubError& e) {
        EXPECT_EQ(e.status, 500);
    }
    EXPECT_FALSE(fs::exists(repoFolder() / "config.json"));
}

TEST_F(HubTest, NothingListeningIsAClearError) {
    hub::ClientSettings settings;
    settings.downloadBase = base;
    // The test relies on nothing listening on port 1, so that the connection is refused and no
    // timeout has to pass.
    settings.endpoint = "http://127.0.0.1:1";
    try {
        hub::Client(settings).getFilenames(repo, "main", {});
        ADD_FAILURE();
    } catch (const HubError& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to the model hub");
        EXPECT_EQ(e.kind, HubError::Kind::unreachable);
    }
}

TEST_F(HubTest, AnInterruptedDownloadLeavesNoPartialFileInPlace) {
    // An older complete copy stays as it was.
    writeFile(repoFolder() / kBigFile, "old copy");
    // The server announces the full file but closes after 128 KiB of the 256, which the client
    // must tell apart from a complete download.
    fake->setMode(kBigFile, FakeHub::Mode::cutHalfway);
    try {
        client().snapshot(repo, "main", {kBigFile}, nullptr);
        ADD_FAILURE();
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind, HubError::Kind::interrupted) << e.what();
    }
    EXPECT_EQ(readFile(repoFolder() / kBigFile), "old copy");
    EXPECT_TRUE(fs::is_empty(repoFolder() / ".hub" / "partial"));
    // A record here would vouch for the new version while the old copy is still in place.
    EXPECT_FALSE(fs::exists(repoFolder() / ".hub" / "metadata" / (kBigFile + ".json")));
}

// A download killed part-way leaves its partial file and no record; the next snapshot removes the
// partial file and fetches the file again from the start.
TEST_F(HubTest, ADownloadAfterAKilledOneRestartsCleanly) {
    const fs::path partials = repoFolder() / ".hub" / "partial";
    fs::create_directories(partials);
    // The child exits at once and is reaped, which yields the id of a process that no longer runs.
    // The leftover file carries that id in its name, as one from a killed download would.
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, so the child cannot
    // print test output a second time.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const fs::path leftover = partials / (".weight.bin.tmp-" + std::to_string(child) + "-Ab12Cd");
    writeFile(leftover, std::string(100 * 1024, 'w'));  // half of the file, as the killed download had it

    client().snapshot(repo, "main", {kBigFile}, nullptr);
    EXPECT_EQ(readFile(repoFolder() / kBigFile), std::string(256 * 1024, 'w'));
    EXPECT_TRUE(fs::exists(repoFolder() / ".hub" / "metadata" / (kBigFile + ".json")));
    EXPECT_TRUE(fs::is_empty(partials));
    // Nothing but finished records may remain beside the weight file's record, so a temporary file
    // left there would fail the check.
    for (const auto& entry : fs::directory_iterator(repoFolder() / ".hub" / "metadata" / "openai_whisper-base" /
                                                    "TextDecoder.mlmodelc" / "weights"))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

// What arrived is not what the hub says it sent: a digest or a size that differs. Neither is renamed
// into place, and both say the download is damaged.
TEST_F(HubTest, ADigestOrSizeMismatchIsNeverRenamedIntoPlace) {
    const std::string file = "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin";
    struct Case {
        std::function<void()> spoil;
        std::string what;
    } cases[] = {
        {[&] { fake->setEtag(file, std::string(64, 'e')); }, "Hash mismatch for " + file},
        {[&] {
             // Clears the wrong digest set by the first case, so that the size is what fails here:
             // the server sends the 3 bytes of "abc" and announces 4.
             fake->setEtag(file, "");
             fake->setMode(file, FakeHub::Mode::wrongSize);
         },
         "The model hub sent " + file + " with 3 bytes instead of 4"},
    };
    for (const auto& c : cases) {
        c.spoil();
        try {
            client().snapshot(repo, "main", {file}, nullptr);
            ADD_FAILURE();
        } catch (const HubError& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
            EXPECT_EQ(e.kind, HubError::Kind::damaged);
        }
        EXPECT_FALSE(fs::exists(repoFolder() / file));
    }
}

TEST_F(HubTest, AHubThatHangsTimesOutAndCancellationStopsAtOnce) {
    fake->setMode("config.json", FakeHub::Mode::hang);
    const auto start = std::chrono::steady_clock::now();
    // The server never starts its answer, so the 300 ms idle timeout has to end the call. The 5
    // seconds below are a loose bound for slow machines.
    EXPECT_THROW(client(false, std::chrono::milliseconds(300)).snapshot(repo, "main", {"config.json"}, nullptr),
                 HubError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(repoFolder() / "config.json"));

    // Stops once the file's request is out (the listing before it can be slow on a busy machine).
    std::stop_source stop;
    const std::size_t fileRequestsBefore = fake->fileRequests();
    std::jthread canceller([&] {
        // The wait is bounded, so if the file request never comes, the thread still ends and the
        // test fails instead of hanging.
        const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
        while (fake->fileRequests() == fileRequestsBefore && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    // With a 30 second idle timeout, the exception type shows that the token ended the wait and
    // not the timeout.
    EXPECT_THROW(client(false, std::chrono::seconds(30)).snapshot(repo, "main", {"config.json"}, nullptr, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(fs::is_empty(repoFolder() / ".hub" / "partial"));
}

TEST_F(HubTest, CancellingMidFileLeavesNothingAsIfComplete) {
    writeFile(repoFolder() / kBigFile, "old copy");
    std::stop_source stop;
    double stoppedAt = -1;
    const auto stopPartWay = [&](const hub::Progress& progress) {
        const double fraction = progress.fractionCompleted();
        // Stops once, at the first report strictly between start and end; a report of 0 or 1 would
        // not prove that the transfer was under way.
        if (fraction > 0 && fraction < 1 && stoppedAt < 0) {
            stoppedAt = fraction;
            stop.request_stop();
        }
    };
    EXPECT_THROW(client().snapshot(repo, "main", {kBigFile}, stopPartWay, stop.get_token()), CancellationError);
    EXPECT_GT(stoppedAt, 0) << "the file reported progress before it was complete";
    EXPECT_EQ(readFile(repoFolder() / kBigFile), "old copy");
    EXPECT_TRUE(fs::is_empty(repoFolder() / ".hub" / "partial"));
    EXPECT_FALSE(fs::exists(repoFolder() / ".hub" / "metadata" / (kBigFile + ".json")));
}

TEST_F(HubTest, TokenIsSentToTheHubButNotToARedirectedHost) {
    const std::string file = "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin";
    fake->setMode(file, FakeHub::Mode::redirect);
    hub::ClientSettings settings;
    settings.downloadBase = base;
    settings.endpoint = fake->endpoint();
    settings.token = "secret-token";
    hub::Client(settings).snapshot(repo, "main", {file}, nullptr);
    EXPECT_EQ(readFile(repoFolder() / file), "abc");
    auto seen = fake->requests();
    // The three requests are the listing, the file at its revision and the storage address the
    // redirect named. The first two go to the configured endpoint and carry the token; the third
    // goes to "localhost", a different host name, and must not.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].authorization, "Bearer secret-token");
    EXPECT_EQ(seen[1].authorization, "Bearer secret-token");
    EXPECT_EQ(seen[2].path.rfind("/storage/", 0), 0u);
    EXPECT_FALSE(seen[2].authorization) << "the token went to " << seen[2].host;
}

TEST_F(HubTest, OfflineSnapshotChecksTheLocalCopy) {
    const std::string weight = "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin";
    EXPECT_THROW(client(true).snapshot(repo, "main", {}, nullptr), HubError);
    // Fills the local copy and its records, which the offline client then checks without asking
    // the server.
    client().snapshot(repo, "main", {"*openai_whisper-base/*"}, nullptr);
    const auto requestsBefore = fake->requests().size();
    EXPECT_EQ(client(true).snapshot(repo, "main", {"*openai_whisper-base/*"}, nullptr), repoFolder());
    EXPECT_EQ(fake->requests().size(), requestsBefore) << "offline asks the hub nothing";

    struct Case {
        std::function<void()> damage;
        std::vector<std::string> globs;
        std::string message;
    };
    const ScratchDir other;
    // The cases run in order and their damage adds up. "abd" is as long as "abc", so only the
    // digest reveals it. Once the record is gone the still damaged file is reported as lacking
    // metadata, and removing the model folder leaves just .hub, which does not count as files.
    const std::vector<Case> cases = {
        {[] {}, {"*.txt"}, "No files matching the requested patterns are available locally"},
        {[&] { writeFile(repoFolder() / weight, "abd"); }, {"*/weights/*"}, "Hash mismatch for " + weight},
        {[&] { fs::remove(repoFolder() / ".hub" / "metadata" / (weight + ".json")); }, {"*/weights/*"},
         "Metadata not available for " + weight},
        {[&] { fs::remove_all(repoFolder() / "openai_whisper-base"); }, {}, "No files available locally for this repository"},
        {[&] { fs::remove_all(repoFolder()); }, {}, "Repository not available locally"},
    };
    for (const auto& c : cases) {
        c.damage();
        try {
            client(true).snapshot(repo, "main", c.globs, nullptr);
            ADD_FAILURE() << c.message;
        } catch (const HubError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(HubTest, WrapperTakesTokenAndEndpointFromTheEnvironment) {
    struct Case {
        const char* hfToken;       // nullptr: unset
        const char* hubToken;
        std::optional<std::string> argument;
        std::optional<std::string> expected;
    };
    // An empty HF_TOKEN counts as unset and falls through to the second variable. HF_TOKEN wins
    // over that one, and an explicit argument wins over both; with none of them no Authorization
    // header is sent.
    const std::vector<Case> cases = {
        {"", "second", std::nullopt, "Bearer second"},
        {"first", "second", std::nullopt, "Bearer first"},
        {nullptr, nullptr, std::nullopt, std::nullopt},
        {"first", nullptr, std::string("given"), "Bearer given"},
    };
    // Set before the wrappers are built, so that they talk to the fake server and not to the
    // public hub.
    setenv("HF_ENDPOINT", fake->endpoint().c_str(), 1);
    for (const auto& c : cases) {
        c.hfToken ? setenv("HF_TOKEN", c.hfToken, 1) : unsetenv("HF_TOKEN");
        c.hubToken ? setenv("HUGGING_FACE_HUB_TOKEN", c.hubToken, 1) : unsetenv("HUGGING_FACE_HUB_TOKEN");
        HubApiWrapper wrapper(base, c.argument);
        wrapper.getFilenames(repo, "main", {"config.json"});
        EXPECT_EQ(fake->requests().back().authorization, c.expected);
    }
    // The environment belongs to the whole process, so these must go before later tests run; the
    // default endpoint checked below also needs HF_ENDPOINT unset.
    unsetenv("HF_TOKEN");
    unsetenv("HUGGING_FACE_HUB_TOKEN");
    unsetenv("HF_ENDPOINT");

    HubApiWrapper wrapper(fs::path("/B"));
    EXPECT_EQ(wrapper.impl->settings().endpoint, kDefaultHubEndpoint);
    EXPECT_EQ(wrapper.localRepoLocation(Repo{"organisation/name", hub::RepoType::models}),
              fs::path("/B/models/organisation/name"));
    setenv("XDG_DOCUMENTS_DIR", "/home/someone/Docs", 1);
    // With no base given, the wrapper puts a "huggingface" folder below the user's documents
    // folder.
    EXPECT_EQ(HubApiWrapper().impl->settings().downloadBase, fs::path("/home/someone/Docs/huggingface"));
    unsetenv("XDG_DOCUMENTS_DIR");
}

TEST_F(HubTest, NetworkMonitorSwitchPrintsWhetherATokenWasFoundButNeverTheToken) {
    setenv("CI_DISABLE_NETWORK_MONITOR", "1", 1);
    // Both token variables are cleared so that a token in the developer's own environment cannot
    // reach the second wrapper.
    unsetenv("HF_TOKEN");
    unsetenv("HUGGING_FACE_HUB_TOKEN");
    // The capture surrounds just the two constructors, since building a wrapper is what prints the
    // line.
    testing::internal::CaptureStdout();
    HubApiWrapper withToken(base, std::string("s3cr3t"));
    HubApiWrapper withoutToken(base);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("CI_DISABLE_NETWORK_MONITOR");
    // Comparing the whole output, and not searching in it, means that a token printed anywhere
    // would fail the test.
    EXPECT_EQ(out, "✅ got token\n🔴 NO TOKEN **\n");
}
