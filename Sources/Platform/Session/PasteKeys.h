#pragma once
// What a paste needs said the same way on every desktop: the selection the text goes on, and the keys that
// make the window in front paste it.

namespace platform {

// The two selections a paste can use: CLIPBOARD, and PRIMARY (what was last selected).
enum class Selection { clipboard, primary };

// The keys that make an application paste: Ctrl+V; Ctrl+Shift+V (most terminals, whose Ctrl+V is a control
// character); Shift+Insert (xterm and rxvt-unicode, which paste PRIMARY on it and bind neither of the others).
enum class PasteKeys { ctrlV, ctrlShiftV, shiftInsert };

}  // namespace platform
