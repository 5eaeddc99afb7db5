#pragma once
// The paste's clipboard through the desktop portal's Clipboard, on the remote-desktop session that types the
// chord: where the compositor has no data control, this is how the dictation reaches a Wayland window without
// XWayland's clipboard in between, and each read of it is told (the desktop's transfer request), so a paste
// counts only when the target asked after the chord. PRIMARY, which the portal does not carry, stays on
// XWayland's. Main thread.

#include <memory>

#include "Platform/Wayland/PortalClipboard.h"
#include "Quillet/Paster/HandOver.h"

class QClipboard;

namespace paste {

// The formats a dictation is offered in: what Wayland and X11 clients ask for text by, and the hint that asks
// clipboard managers not to record it.
Content textOffer(const QString& text);

// `portal` outlives the back end; `clipboard` is Qt's (XWayland's), for PRIMARY and for the program's own copy
// of the clipboard.
std::shared_ptr<SelectionBackEnd> portalClipboard(wl::PortalClipboard& portal, QClipboard* clipboard);

}  // namespace paste
