#pragma once
// The test side of the private sound server started by pulse-rig.sh (quillet_pulse_fixture).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

struct PulseRig {
    std::string server;  // as in PULSE_SERVER
    std::string dir;     // the rig's private folder; speech.wav is there

    // Reads the rig's environment file and points this process (and the tools it runs) at the rig.
    static const PulseRig& get() {
        static const PulseRig rig = [] {
            const char* file = std::getenv("QUILLET_PULSE_RIG");
            if (!file) throw std::runtime_error("QUILLET_PULSE_RIG is not set: run this test through CTest");
            std::ifstream in(file);
            if (!in) throw std::runtime_error(std::string("no test sound server: ") + file + " is missing");
            PulseRig r;
            for (std::string line; std::getline(in, line);) {
                auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                if (key == "PULSE_SERVER") r.server = value;
                if (key == "PULSE_RIG_DIR") r.dir = value;
            }
            setenv("PULSE_SERVER", r.server.c_str(), 1);
            return r;
        }();
        return rig;
    }

    std::string speech() const { return dir + "/speech.wav"; }

    // Runs a shell command against the rig and returns its output; throws when it fails.
    static std::string run(const std::string& command) {
        get();
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) throw std::runtime_error("can't run " + command);
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
        return out;
    }

    // Plays the spoken phrase into a sink (usb_sink or int_sink) and returns when it has played. (Never
    // leave a playback running past a test: the next one would hear it.)
    void playSpeech(const std::string& sink) const { run("paplay --latency-msec=20 -d " + sink + " " + speech()); }

    // Adds a virtual microphone on a sink's monitor; returns the module index for unloadModule.
    static std::string loadMicrophone(const std::string& name, const std::string& sink, const std::string& bus) {
        std::string index = run("pactl load-module module-remap-source source_name=" + name + " master=" + sink +
                                ".monitor channels=1 channel_map=mono \"source_properties='device.description=" +
                                name + " device.bus=" + bus + " device.class=sound'\"");
        while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
        return index;
    }
    static void unloadModule(const std::string& index) { run("pactl unload-module " + index); }
};
