#pragma once
// What the live-capture and streaming tests share: the private sound server and waiting for a state.

#include "Support/HangBound.h"
#include "Support/PulseRig.h"

#include <chrono>
#include <thread>

// Polls `done` until it holds or the limit passes; whether it held.
template <class Done> bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Plays half a second of a 440 Hz tone at -6 dB into a sink (usb_sink or int_sink), a shorter sound
// than the rig's phrase where only the level matters.
inline void playTone(const PulseRig& rig, const std::string& sink) {
    const std::string tone = rig.dir + "/live-tone.wav";
    PulseRig::run("test -f " + tone + " || sox -n -r 16000 -c 1 -b 16 " + tone + " synth 0.5 sine 440 gain -6");
    PulseRig::run("paplay --latency-msec=20 -d " + sink + " " + tone);
    // paplay ends once the server has played the tone; the capture hands on its last buffers a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
