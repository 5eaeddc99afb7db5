#pragma once
// The steps a controller starts with: transcription and clean-up by the privacy setting, pasting into the
// application in front, copying to the clipboard.
//
// Private mode keeps speech and text on this computer whatever else the settings say: its steps never
// call the cloud client, and reach nothing but loopback.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Quillet/API/API.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Paster/WaylandPaster.h"

#include "Quillet/Dictation/Dictation.h"

namespace dictation_steps {

// `privateMode` and `languages` are read once per call, on the worker; they must be safe from any thread.
// `cloud` is the cloud client of Cloud mode (API::shared() in the program), `recognizer` the system's
// offline one, `languages` the dictation languages (empty, or no function: any).
//   Private: the private speech model once it is downloaded, or while it is loaded (its files removed
//            meanwhile); else the system's offline recognizer when it is installed and the languages allow
//            English (it knows no other), else a transient "still downloading" StepError (the pipeline tries
//            once more, then offers Retry). A downloaded model that turns out damaged is set aside and this
//            dictation goes the same way, with the sentence that says so as the notice beside the text (as
//            the error without a recognizer).
//   Cloud:   the cloud client's transcription, keeping only the segments it trusts.
Dictation::Transcribe transcribe(std::function<bool()> privateMode, std::shared_ptr<const API::Client> cloud,
                                 OnDevice::Recognizer recognizer = OnDevice::Recognizer(),
                                 std::function<std::vector<std::string>()> languages = {});
// Whether dictation languages let English speech through: none chosen (any language), or English among them.
bool allowsEnglish(const std::vector<std::string>& languages);
//   Private: the local language model on this computer, asked afresh whether it can answer; when it
//            cannot, a transient StepError with the reason (the pipeline then pastes the text as spoken).
//   Cloud:   the cloud client's clean-up.
Dictation::Cleanup cleanup(std::function<bool()> privateMode, std::shared_ptr<const API::Client> cloud);
// Paster::paste on the application's clipboard: the X11 session's paste.
Dictation::PasteText paste();
// `wayland`'s paste on the application's clipboard: a Wayland session's. `wayland` outlives the step.
Dictation::PasteText paste(WaylandPaster& wayland);
// Replaces the clipboard's content with the text; nothing marks it transient and nothing is restored.
// The X11 session's copy.
Dictation::CopyText copy();
// A Wayland session's: where `wayland` leaves a paste's text. `wayland` outlives the step.
Dictation::CopyText copy(WaylandPaster& wayland);

// What the local language model is shown after its instructions: six transcripts and their exact edits.
const std::string& cleanupExamples();

}  // namespace dictation_steps
