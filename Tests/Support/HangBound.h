#pragma once
// How long a test waits for what a quiet machine does at once (a window shown, an answer over a bus, a
// pasted text, a process started): long enough for a machine loaded to several times its cores, so that
// only a hang reaches it. A test that gives up says what it waited for.

#include <chrono>

namespace testwait {

inline constexpr std::chrono::seconds kHangBound{30};
// The same in milliseconds, for Qt's waits (QProcess::waitForStarted...).
inline constexpr int kHangBoundMs = int(std::chrono::milliseconds(kHangBound).count());

}  // namespace testwait
