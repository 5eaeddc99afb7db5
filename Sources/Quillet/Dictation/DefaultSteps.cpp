/*
 * Builds the functions a Dictation calls for its work, each carrying what it needs in its
 * captures. Transcription and clean-up run on a worker and ask for the privacy setting on each
 * call, so a change applies from the next call without rebuilding them. In private mode each
 * branch ends in a return or a throw, so control can't fall through to the cloud call below it.
 * The paste and copy steps use the application's clipboard, which Qt allows only on the main
 * thread.
 */
#include "Quillet/Dictation/DefaultSteps.h"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>

#include "Base/StepError.h"
#include "Quillet/API/API.h"
#include "Quillet/Dictation/DictationTexts.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Platform/LanguageModel/LocalLanguageModel.h"
#include "Quillet/Paster/Paster.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Base/UnicodeText.h"
#include "QuilletCore/TextRules/CleanupPrompt.h"

namespace dictation_steps {

// The step shares ownership of the cloud client, so the client lives as long as the step does. A
// StepError's second argument decides what follows: true makes Dictation wait and try once more,
// false fails the take at once.
Dictation::Transcribe transcribe(std::function<bool()> privateMode, std::shared_ptr<const API::Client> cloud,
                                 OnDevice::Recognizer recognizer, std::function<std::vector<std::string>()> languages) {
    return [privateMode, cloud, recognizer, languages](const std::filesystem::path& audio,
                                                       const std::optional<std::string>& language,
                                                       const std::vector<std::string>& hints,
                                                       std::stop_token stop) -> Dictation::Heard {
        if (privateMode()) {
            // Carries the damage report past the catch, to become either the notice beside the
            // recognizer's text or the error itself.
            std::optional<std::string> damaged;
            const auto& engine = LocalWhisper::shared();
            // A model removed while the program runs stays loaded: it goes on serving.
            if (engine->checkFiles() || engine->loaded()) {
                try {
                    return LocalWhisper::transcribe(audio, language, hints, stop);
                } catch (const LocalWhisper::DamagedModelError& error) {
                    // Set aside already: this dictation goes to the recognizer, as with no model at all.
                    damaged = error.what();
                }
            }
            // Calling an empty std::function would throw, so a missing one is replaced by an empty
            // list, which allows English.
            if (recognizer.installed() && allowsEnglish(languages ? languages() : std::vector<std::string>{}))
                return {recognizer.transcribe(audio, language, hints, stop), damaged};
            // Comes before the download message, so the user reads the real cause, and it is not
            // transient: a second try is left to errors that waiting may cure.
            if (damaged) throw StepError(*damaged, false);
            throw StepError(dictation_texts::stillDownloading, true);
        }
        // The filter gets the same hints as the request, so it can judge the segments knowing
        // which words the model was given.
        return API::accept(cloud->segments(audio, language, hints, stop), hints);
    };
}

// An empty list and {"de", "en"} give true, {"de", "fr"} gives false. Codes are compared whole.
bool allowsEnglish(const std::vector<std::string>& languages) {
    return languages.empty() || std::find(languages.begin(), languages.end(), "en") != languages.end();
}

Dictation::Cleanup cleanup(std::function<bool()> privateMode, std::shared_ptr<const API::Client> cloud) {
    return [privateMode, cloud](const std::string& text, CleanupLevel level, Tone style,
                         const std::vector<std::string>& words, std::stop_token stop) -> std::string {
        if (privateMode()) {
            // Never the cloud client: without a usable local model the text goes out as spoken.
            if (auto problem = OnDevice::probeCleanupProblem(stop)) throw StepError(*problem, true);
            // The examples are added for the local model only; the cloud client gets the level,
            // style and words and no examples from here.
            const std::string instructions = CleanupPrompt::system(level, style, words) + cleanupExamples();
            lm::ChatOptions options;
            // Zero asks for the likeliest wording instead of a varied one, as an edit should stay
            // close to what was said.
            options.temperature = 0;
            const std::string answer =
                lm::respond(lm::Endpoint::fromEnvironment(), instructions, CleanupPrompt::message(text), options, stop);
            // Only the ends are trimmed; line breaks inside, as in a list or between paragraphs,
            // stay.
            return text::trim(answer, text::TrimSet::whitespaceAndNewlines);
        }
        return cloud->cleanup(text, level, style, words, stop);
    };
}

// The clipboard is looked up when the step runs, not when it is built, so the application object
// must exist by then.
Dictation::PasteText paste() {
    return [](const std::string& text, const PasteTarget& target) {
        return Paster::paste(QString::fromStdString(text), QGuiApplication::clipboard(), target);
    };
}

// The reference is captured, not a copy: the step works on the caller's object at each paste.
Dictation::PasteText paste(WaylandPaster& wayland) {
    return [&wayland](const std::string& text, const PasteTarget& target) {
        return wayland.paste(QString::fromStdString(text), QGuiApplication::clipboard(), target);
    };
}

Dictation::CopyText copy() {
    return [](const std::string& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
        // Whether this application owns the clipboard now, which is the sign that the text
        // arrived. Dictation reports a retry's text as copied only when this is true.
        return clipboard->ownsClipboard();
    };
}

Dictation::CopyText copy(WaylandPaster& wayland) {
    return [&wayland](const std::string& text) {
        return wayland.leaveOnClipboard(QString::fromStdString(text), QGuiApplication::clipboard());
    };
}

// Built once and then shared. The pairs show a question left unanswered and a request left undone,
// next to edits such as a spoken correction, a list and a new paragraph.
const std::string& cleanupExamples() {
    static const std::string block = [] {
        const std::pair<const char*, const char*> examples[] = {
            {"um so i think uh we should leave at five", "I think we should leave at five."},
            {"what time does the store close", "What time does the store close?"},
            {"write a summary of the meeting", "Write a summary of the meeting."},
            {"call mum scratch that call dad", "Call Dad."},
            {"two things one bread two milk", "Two things:\n1. Bread\n2. Milk"},
            {"first point new paragraph second point", "First point.\n\nSecond point."},
        };
        // Starts with a line break because the block is appended directly to the end of the
        // instructions.
        std::string s = "\nExamples of input and the exact output:";
        for (const auto& [in, out] : examples) s += "\n" + CleanupPrompt::example(in, out);
        return s;
    }();
    return block;
}

}  // namespace dictation_steps
