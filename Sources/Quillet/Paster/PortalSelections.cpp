#include "Quillet/Paster/PortalSelections.h"

#include <algorithm>

#include <QClipboard>
#include <QPointer>

#include "Quillet/DataFolder/DebugLog.h"

namespace paste {

namespace {

using namespace std::chrono_literals;

// As on data control: the previous owner's answer, the desktop's word that the clipboard is ours, and the
// quiet after the reads that come at once (GNOME keeps a copy of each new text).
constexpr auto kOwnerWait = 1000ms;
constexpr auto kTakenWait = 1000ms;
constexpr auto kReadsQuiet = 50ms;
// The portal's offers are told from XWayland's by this bit of their id.
constexpr uint64_t kPortalOffer = uint64_t(1) << 63;

// What GNOME's own copy of the clipboard stands in for once the session is gone: text, and the hint.
bool keptByTheDesktop(const std::string& type) {
    return wl::isTextFormat(type) || type == "COMPOUND_TEXT" || type == "x-kde-passwordManagerHint";
}

class PortalSelections : public SelectionBackEnd {
public:
    PortalSelections(wl::PortalClipboard& portal, QClipboard* clipboard)
        : portal_(portal), clipboard_(clipboard), xwayland_(qtClipboard(clipboard, std::nullopt, true)) {}

    Content take(platform::Selection which) override {
        // The program's own clipboard on XWayland is read from Qt: the desktop would ask this process.
        if (which != platform::Selection::clipboard || (clipboard_ && clipboard_->ownsClipboard()))
            return xwayland_->take(which);
        return portal_.read(kOwnerWait).value_or(Content{});
    }
    uint64_t put(platform::Selection which, const QString& text, const Content& before,
                 std::function<void()> fetched) override {
        if (which != platform::Selection::clipboard) return xwayland_->put(which, text, before, std::move(fetched));
        const uint64_t offer = portal_.offer(textOffer(text), [fetched = std::move(fetched)](const std::string& type) {
            if (wl::isTextFormat(type)) fetched();
        });
        if (!offer) return 0;
        // The session holds the dictation until the clipboard is given back: it must not end before.
        portal_.hold(true);
        return offer | kPortalOffer;
    }
    bool holds(uint64_t offer) override {
        return (offer & kPortalOffer) ? portal_.holds(offer & ~kPortalOffer) : xwayland_->holds(offer);
    }
    void giveBack(platform::Selection which, uint64_t offer, const Content& before) override {
        if (!(offer & kPortalOffer)) return xwayland_->giveBack(which, offer, before);
        const uint64_t own = offer & ~kPortalOffer;
        if (!portal_.holds(own)) return portal_.hold(false);
        if (before.empty()) portal_.clear(own);
        else portal_.offer(before);
        // GNOME keeps a copy of the text alone: what else the user had there (an image) lasts only as long as
        // the session, which stays until another owner takes the clipboard.
        portal_.hold(std::any_of(before.begin(), before.end(), [](const auto& f) { return !keptByTheDesktop(f.first); }));
    }
    void settle() override {
        if (!portal_.settle(kTakenWait, kReadsQuiet))
            debugLog("paste: the desktop did not say the clipboard was taken in time");
    }
    bool leave(const QString& text) override {
        portal_.hold(false);
        return portal_.offer(textOffer(text)) != 0 || xwayland_->leave(text);
    }

private:
    wl::PortalClipboard& portal_;
    QPointer<QClipboard> clipboard_;
    std::shared_ptr<SelectionBackEnd> xwayland_;
};

}  // namespace

Content textOffer(const QString& text) {
    const std::string utf8 = text.toStdString();
    return {{"text/plain;charset=utf-8", utf8}, {"text/plain", utf8}, {"UTF8_STRING", utf8},
            {"TEXT", utf8}, {"STRING", utf8}, {"x-kde-passwordManagerHint", "secret"}};
}

std::shared_ptr<SelectionBackEnd> portalClipboard(wl::PortalClipboard& portal, QClipboard* clipboard) {
    return std::make_shared<PortalSelections>(portal, clipboard);
}

}  // namespace paste
