/*
 * Runs each developer tool to its end and turns the outcome into an exit status. replayGuard works
 * straight through on the calling thread, while mictest, selftest and bakeoff turn the
 * application's event loop themselves, so the application object must exist and its loop must not
 * be running yet. selftest and bakeoff share runOffMain, which brings the tool's result back from
 * the worker; bakeoff has reportProblem try the target folder before that.
 */
#include "Quillet/main/Modes.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "Base/FormatC.h"
#include "Base/TemporaryFiles.h"
#include "Quillet/Background/Background.h"
#include "Quillet/DevTools/Bakeoff.h"
#include "Quillet/DevTools/SelfTest.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Store/Store.h"
#include "QuilletCore/TextRules/TextRules.h"

namespace fs = std::filesystem;

namespace modes {
namespace {

// Runs a console tool off the main thread while the event loop turns, and exits with its status.
int runOffMain(std::function<int()> tool) {
    QObject owner;
    // Stays 1 until a result arrives, so a loop ended by something else counts as a failure. The
    // callback may write it by reference because exec() keeps this frame alive meanwhile.
    int status = 1;
    background::run(
        &owner, [tool = std::move(tool)] { return tool(); },
        [&status](background::Result<int> result) {
            try {
                status = result.get();
            } catch (const std::exception& e) {
                std::cerr << e.what() << "\n";
                status = 1;
            }
            // Only ends the loop: the tool's own status travels through `status`, and exec()'s
            // return value is ignored.
            QCoreApplication::exit(0);
        });
    QCoreApplication::exec();
    return status;
}

std::string oneLine(std::string s) {
    // The search resumes three characters on, past the " / " just put in: "a", newline, "b"
    // becomes "a / b".
    for (std::size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 3)) s.replace(at, 1, " / ");
    return s;
}

}  // namespace

// The error_code overloads make a path that cannot be examined count as no folder instead of
// throwing. A bare file name has an empty parent and would be refused, hence the absolute path
// from bakeoff.
std::optional<std::string> reportProblem(const fs::path& report) {
    const std::string start = "Can't write the report to " + report.string() + ": ";
    std::error_code ec;
    if (fs::is_directory(report, ec)) return start + "it is a folder.";
    const fs::path folder = report.parent_path();
    if (!fs::is_directory(folder, ec)) return start + "there is no folder " + folder.string() + ".";
    // The report replaces the file in one rename, so the folder must take a new file: try one.
    std::string probe = (folder / ".quillet-report-XXXXXX").string();
    // mkstemp() writes the name it picked into `probe`, which unlink() then needs.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return start + "the folder " + folder.string() + " takes no new file (" + std::strerror(errno) + ").";
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

int replayGuard() {
    std::vector<const Transcript*> tidied, refused;
    if (std::optional<std::string> notice = Store::takeNotice()) std::cerr << *notice << "\n";
    for (const Transcript& t : Store::shared().transcripts()) {
        // Where the clean-up changed nothing, raw and formatted text are equal and a refusal would
        // paste the same words.
        if (t.status != TranscriptStatus::ok || t.rawText == t.formattedText) continue;
        tidied.push_back(&t);
        if (!TextRules::acceptCleanup(t.rawText, t.formattedText)) refused.push_back(&t);
    }
    std::cout << tidied.size() << " tidied dictations, " << refused.size()
              << " would now be pasted as spoken instead\n";
    for (const Transcript* t : refused)
        std::cout << "- RAW: " << devtools::firstCharacters(t->rawText, 110) << "\n  OUT: "
                  << oneLine(devtools::firstCharacters(t->formattedText, 110)) << "\n";
    // Refusals are a finding, not a failure: the status is 0 however many are listed.
    return 0;
}

int mictest() {
    // A private folder: a fixed name in the shared temporary folder could be a planted symbolic link.
    const auto folder = temporaryfiles::createPrivateFolder("tavro-mictest-");
    if (!folder) {
        std::cout << "Couldn't make a temporary folder for the test recording.\n";
        return 1;
    }
    const auto removeFolder = [&] {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
    };
    Recorder recorder;
    try {
        recorder.start(*folder / "tavro-mictest.m4a", Prefs::shared().micID().toStdString());
    } catch (const std::exception& e) {
        std::cout << e.what() << "\n";
        removeFolder();
        return 1;
    }
    std::cout << "Recording 4 seconds. Say something." << std::endl;
    QObject owner;
    QTimer::singleShot(4000, &owner, [&] {
        // The answer comes through the callback, so the loop has to go on turning until one of its
        // branches calls exit().
        recorder.stop(&owner, [&](IRecorder::Stopped stopped) {
            if (stopped.error && !stopped.url) {
                // Not "no speech": nothing could be measured.
                std::cerr << *stopped.error << std::endl;
                QCoreApplication::exit(1);
                return;
            }
            // Part of it kept: the speech heard is that part's.
            if (stopped.error) std::cerr << *stopped.error << std::endl;
            // With neither an error nor a recording this reports 0.0 s and still exits with 0.
            const double seconds = stopped.url ? Recorder::speechSeconds(*stopped.url) : 0;
            std::cout << "mic used: " << recorder.lastDevice().value_or("?")
                      << ", speech heard: " << formatC("%.1f", seconds) << " s" << std::endl;
            QCoreApplication::exit(0);
        });
    });
    const int status = QCoreApplication::exec();
    // Removed only after the loop has ended, since the callback measures the recording inside this
    // folder.
    removeFolder();
    return status;
}

int selftest() {
    return runOffMain([] { return SelfTest::run(); });
}

int bakeoff(const std::string& reportPath) {
    // The report is written after minutes of work: a folder that cannot take it is said at once.
    if (const auto problem = reportProblem(fs::absolute(reportPath))) {
        std::cerr << *problem << std::endl;
        return 1;
    }
    // Status 2 sets a missing recognizer apart from the 1 given for an unusable report path.
    if (!OnDevice::transcriberInstalled()) {
        std::cout << "Needs the system speech recognizer (pocketsphinx-en-us)." << std::endl;
        return 2;
    }
    return runOffMain([reportPath] { return Bakeoff::run(fs::absolute(reportPath)); });
}

}  // namespace modes
