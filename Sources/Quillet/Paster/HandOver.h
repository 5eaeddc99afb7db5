#pragma once
// The clipboard's part of a paste, over one selection back end: what each selection holds is kept, the
// dictation goes there with a note of each fetch, the keys are sent, and once the target has taken the text
// the selections get back what they held. A paste that follows another before its restore keeps what the
// selections held before the first, once the first's target has had its time to read. Main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

class QClipboard;

#include "Platform/Session/PasteKeys.h"
#include "Quillet/Paster/Paster.h"

namespace paste {

// A selection's content: its formats (MIME types) and the bytes of each.
using Content = std::vector<std::pair<std::string, std::string>>;

// Where the selections are: Qt's clipboard (X11, and XWayland's, which the compositor hands on), or the
// compositor's data control.
class SelectionBackEnd {
public:
    virtual ~SelectionBackEnd() = default;
    // What the selection holds now; empty when nothing, or when its owner does not answer.
    virtual Content take(platform::Selection which) = 0;
    // Puts `text` there, over `before`; `fetched` is called each time the target (anyone, where the back end
    // cannot tell) takes a text format, possibly while the request is being answered. Answers the offer's id
    // (unique in the process), 0 when the selection could not be set.
    virtual uint64_t put(platform::Selection which, const QString& text, const Content& before,
                         std::function<void()> fetched) = 0;
    // The offer still holds its selection (nobody put anything else there since).
    virtual bool holds(uint64_t offer) = 0;
    // Gives the selection `before` back (empty: empties it), if `offer` still holds it.
    virtual void giveBack(platform::Selection which, uint64_t offer, const Content& before) = 0;
    // Another client holds the selection now with `offer`'s text (a clipboard keeper, which takes each new
    // selection over with a copy of it): the target's fetch goes to it, untold. giveBack gives such a copy
    // back as it would the offer.
    virtual bool takenOver(platform::Selection which, uint64_t offer) { (void)which, (void)offer; return false; }
    // A fetch after the keys tells the target's: false where a reader that fetches the clipboard by itself
    // (a manager that polls it, a history tool) has been seen about, as the back end cannot tell whose a fetch is.
    virtual bool fetchesTold() { return true; }
    // The restore is due but the target has not fetched its text: every other client gets `before` from now
    // on, the target still the text. False where the back end cannot tell the target from the others.
    virtual bool othersGetBefore(uint64_t offer) { (void)offer; return false; }
    // Waits, before the keys, until the selection is where the target will read it (and until the fetches
    // of those who copy each new selection at once have come).
    virtual void settle() {}
    // Leaves `text` on the clipboard, nothing to restore; whether the clipboard holds it.
    virtual bool leave(const QString& text) = 0;
};

// When the selections come back.
struct Waiting {
    std::chrono::milliseconds delay{Paster::restoreDelayMs};  // not before this after the keys
    std::chrono::milliseconds limit{Paster::restoreLimitMs};  // without the target's fetch, at this
    std::chrono::milliseconds readTime{0};  // after the target's fetch: for it to finish reading
    // Only a fetch once the keys are being sent is the target's, and the paste waits up to `limit` for one:
    // without it the text stays on the clipboard and the answer is `notTaken`. Else any fetch by the target
    // counts and the paste answers as soon as the keys went.
    bool awaitFetch = false;
};

// Puts `pasted` on the clipboard (and on PRIMARY for Shift+Insert) through `backEnd`; then `check` says
// why the keys may not go, if they may not, and `sendKeys` sends them, answering whether they went. The
// previous content comes back as `waiting` says. When the keys do not go, `text` is left on the clipboard (unless
// somebody has put something else there since) and the reason answered (`clipboardOnly` for keys that could not
// be sent). Told to quit during the waits (Paster::quitting), it sends no key from then on and answers
// `stopped`, the selections given back. Where the target's fetch cannot be told (a keeper took the clipboard
// over, SelectionBackEnd::takenOver), the selections come back once the target has had the time to read, and
// the answer is `unconfirmed`, as it is where the fetch after the keys may be a reader's (fetchesTold).
PasteOutcome handOver(std::shared_ptr<SelectionBackEnd> backEnd, const QString& pasted, const QString& text,
                      platform::PasteKeys keys, const Waiting& waiting,
                      const std::function<std::optional<PasteOutcome>()>& check, const std::function<bool()>& sendKeys);

// Qt's clipboard: `target`, a window of the application the keys go to, is whose fetch counts (none:
// anyone's). `bridged`: XWayland's, which the compositor takes over and hands on to Wayland windows; the keys
// wait until it has.
std::shared_ptr<SelectionBackEnd> qtClipboard(QClipboard* clipboard, std::optional<uint32_t> target,
                                              bool bridged = false);

}  // namespace paste
