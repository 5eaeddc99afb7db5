#pragma once
// The paste into whichever window is in front, as paste-last makes it: true when the keystroke was sent.

#include <QClipboard>
#include <QString>

#include "Quillet/Paster/Paster.h"

inline bool pasteAnywhere(const QString& text, QClipboard* clipboard) {
    return Paster::paste(text, clipboard, PasteTarget::anyWindow()) == PasteOutcome::pasted;
}
