#include "Quillet/Paster/HandOver.h"

#include <algorithm>
#include <memory>

#include <QTimer>

namespace paste {

namespace {

// One selection holding the dictation, and what it held before.
struct Held {
    platform::Selection which = platform::Selection::clipboard;
    uint64_t offer = 0;
    Content before;
};

struct Pending {
    std::shared_ptr<SelectionBackEnd> backEnd;
    std::vector<Held> held;
    bool keysSent = false;
    int watched = 0;       // fetches before the keys
    bool taken = false;    // the target's fetch
    bool fetched = false;  // and its reading time has passed
    bool due = false;      // the delay has passed
    bool done = false;     // restored, given up, or followed by another paste
    std::chrono::milliseconds readTime{0};
};

std::shared_ptr<Pending>& pending() {
    static auto* p = new std::shared_ptr<Pending>();
    return *p;
}

void restore(const std::shared_ptr<Pending>& p) {
    if (p->done) return;
    p->done = true;
    if (pending() == p) pending().reset();
    for (const Held& h : p->held) p->backEnd->giveBack(h.which, h.offer, h.before);
}

}  // namespace

PasteOutcome handOver(std::shared_ptr<SelectionBackEnd> backEnd, const QString& pasted, const QString& text,
                      platform::PasteKeys keys, const Waiting& waiting,
                      const std::function<std::optional<PasteOutcome>()>& check, const std::function<bool()>& sendKeys) {
    std::vector<platform::Selection> selections = {platform::Selection::clipboard};
    if (keys == platform::PasteKeys::shiftInsert) selections.push_back(platform::Selection::primary);

    // A paste that follows another before its restore keeps the user's selections from before the first;
    // a selection the earlier one used and this one does not gets its content back now.
    std::vector<Held> earlier;
    // The window an earlier paste went to may still be reading its text, and a toolkit drops a read under way
    // when the clipboard changes: this one waits for that read's time first (its restore may come meanwhile).
    if (const auto e = pending(); e && !e->done && e->taken && !e->fetched)
        Paster::waitUntil([&] { return e->fetched || e->done; }, e->readTime + std::chrono::milliseconds(100));
    if (auto& e = pending(); e && !e->done) {
        earlier = std::move(e->held);
        e->done = true;
        e.reset();
    }
    auto p = std::make_shared<Pending>();
    p->backEnd = backEnd;
    p->readTime = waiting.readTime;
    for (platform::Selection which : selections) {
        Held h;
        h.which = which;
        const auto carried = std::find_if(earlier.begin(), earlier.end(), [&](const Held& e) { return e.which == which; });
        if (carried != earlier.end() && backEnd->holds(carried->offer)) h.before = std::move(carried->before);
        else h.before = backEnd->take(which);
        p->held.push_back(std::move(h));
    }
    for (const Held& e : earlier)
        if (std::find(selections.begin(), selections.end(), e.which) == selections.end())
            backEnd->giveBack(e.which, e.offer, e.before);

    std::weak_ptr<Pending> weak = p;
    const auto readTime = waiting.readTime;
    const bool awaitFetch = waiting.awaitFetch;
    for (Held& h : p->held) {
        h.offer = backEnd->put(h.which, pasted, h.before, [weak, readTime, awaitFetch] {
            auto q = weak.lock();
            if (!q) return;
            if (awaitFetch && !q->keysSent) {
                ++q->watched;
                return;
            }
            q->taken = true;
            // Called while the request is being answered: the restore waits until the fetcher has had the
            // time to read the text (a toolkit drops a read under way when the clipboard changes).
            QTimer::singleShot(readTime, [weak] {
                auto r = weak.lock();
                if (!r || r->fetched) return;
                r->fetched = true;
                if (r->due) restore(r);
            });
        });
    }
    // The text is left only over the dictation's own offer: a clipboard somebody took meanwhile (the user
    // copied something while the paste waited for its fetch) keeps what they put there.
    const auto leave = [&](PasteOutcome outcome) {
        for (const Held& h : p->held) {
            if (h.which != platform::Selection::clipboard) backEnd->giveBack(h.which, h.offer, h.before);
            // A keeper's copy of the dictation is the dictation too.
            else if (backEnd->holds(h.offer) || backEnd->takenOver(h.which, h.offer)) backEnd->leave(text);
            else backEnd->giveBack(h.which, h.offer, h.before);  // gives nothing back: lets go of the offer
        }
        return outcome;
    };
    if (std::any_of(p->held.begin(), p->held.end(), [](const Held& h) { return h.offer == 0; })) {
        for (const Held& h : p->held) backEnd->giveBack(h.which, h.offer, h.before);
        backEnd->leave(text);
        return PasteOutcome::clipboardOnly;
    }

    backEnd->settle();
    // A quit during the waits: no key goes now, and the selections get back what they held.
    const auto stop = [&] {
        for (const Held& h : p->held) backEnd->giveBack(h.which, h.offer, h.before);
        return PasteOutcome::stopped;
    };
    if (Paster::quitting()) return stop();
    // The questions before take a moment: the window meant may have gone meanwhile, or another come in front.
    if (const std::optional<PasteOutcome> problem = check()) return leave(*problem);
    // A keeper took the dictation over (it does at once): the target will read its copy.
    const auto takenOver = [&] {
        return awaitFetch && std::any_of(p->held.begin(), p->held.end(),
                                         [&](const Held& h) { return backEnd->takenOver(h.which, h.offer); });
    };
    const bool kept = takenOver();
    p->keysSent = true;
    if (!sendKeys()) return leave(PasteOutcome::clipboardOnly);
    if (kept) {
        Paster::waitUntil([] { return Paster::quitting(); }, waiting.delay + waiting.readTime);
        restore(p);
        return Paster::quitting() ? PasteOutcome::stopped : PasteOutcome::unconfirmed;
    }

    pending() = p;
    QTimer::singleShot(waiting.delay, [p] {
        p->due = true;
        if (p->fetched) restore(p);
    });
    QTimer::singleShot(waiting.limit, [p, awaitFetch] {
        if (p->done) return;
        if (p->taken) restore(p);
        else if (awaitFetch) return;  // the paste itself leaves the text
        else if (!std::all_of(p->held.begin(), p->held.end(), [&](const Held& h) { return p->backEnd->othersGetBefore(h.offer); }))
            restore(p);
    });
    if (!awaitFetch) return PasteOutcome::pasted;

    // Only a fetch says the text arrived. Without one by the limit the text stays; a paste that came after
    // this one meanwhile has the clipboard now.
    if (Paster::waitUntil([&] { return p->taken || p->done; }, waiting.limit) && p->taken)
        return backEnd->fetchesTold() ? PasteOutcome::pasted : PasteOutcome::unconfirmed;
    if (p->done) return PasteOutcome::notTaken;
    p->done = true;
    if (pending() == p) pending().reset();
    // Told to quit before anything took the text: nobody is left to paste it, and the user's clipboard
    // comes back instead.
    if (Paster::quitting()) return stop();
    // A keeper slower than the keys took the dictation over meanwhile.
    if (takenOver()) {
        p->done = false;
        restore(p);
        return PasteOutcome::unconfirmed;
    }
    return leave(PasteOutcome::notTaken);
}

}  // namespace paste
