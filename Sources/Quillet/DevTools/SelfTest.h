#pragma once
// The pipeline self-test (`--selftest`): the cloud clean-up on fixed transcripts, cloud speech to
// text then clean-up on synthesised sentences, our own Whisper engine when its model is on disk, and
// the voice check and transcript filter on generated silence and noise. One line per check on the
// console and a summary.

#include "Quillet/DevTools/DevServices.h"
#include "Quillet/DevTools/SelfTestCases.h"

namespace SelfTest {

// The tools the checks start as child processes.
struct Tools {
    std::string espeak = "/usr/bin/espeak-ng";
    std::string ffmpeg = "/usr/bin/ffmpeg";
    std::string python = "/usr/bin/python3";
};

// 0 when every check passed, 1 when any failed, 2 when there is nothing to test with: the relay without
// an invite code, or the own accounts without both provider keys. Never throws.
int run(const DevServices& services = DevServices::real(), const Tools& tools = {});

}  // namespace SelfTest
