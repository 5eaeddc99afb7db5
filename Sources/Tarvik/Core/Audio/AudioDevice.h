#pragma once
// One audio input of the system, for live capture: the sound server's source index and the name the
// server reports for it (empty when it gives none).

#include <cstdint>
#include <functional>
#include <string>

struct AudioDevice {
    AudioDevice(std::uint32_t id, std::string name) : id(id), name(std::move(name)) {}

    std::uint32_t id;  // also the device's identity
    std::string name;

    bool operator==(const AudioDevice&) const = default;
};

template <> struct std::hash<AudioDevice> {
    std::size_t operator()(const AudioDevice& device) const noexcept;
};
