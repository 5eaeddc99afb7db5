#pragma once
// A recorder that records nothing: it logs what it is asked to do, throws when told to, and shows the
// levels the test gives it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillet/Recorder/IRecorder.h"
#include "Quillet/Recorder/RecorderError.h"

struct FakeRecorderLog {
    std::vector<std::string> calls;             // "start <device>", "cancel", "stop"
    std::optional<std::string> failWith;        // the next starts throw RecorderError with this message
    std::vector<double> levels = std::vector<double>(18, 0.0);
    bool recording = false;
};

class FakeRecorder : public IRecorder {
public:
    explicit FakeRecorder(std::shared_ptr<FakeRecorderLog> log) : log_(std::move(log)) {}
    void start(const std::filesystem::path&, const std::string& deviceID) override {
        log_->calls.push_back("start " + deviceID);
        if (log_->failWith) throw RecorderError(*log_->failWith);
        log_->recording = true;
    }
    void stop(QObject*, std::function<void(Stopped)> then) override {
        log_->calls.push_back("stop");
        log_->recording = false;
        then({});
    }
    void cancel() override {
        log_->calls.push_back("cancel");
        log_->recording = false;
    }
    std::optional<Clock::time_point> startedAt() const override {
        return log_->recording ? std::optional(Clock::now()) : std::nullopt;
    }
    const std::vector<double>& levels() const override { return log_->levels; }

private:
    std::shared_ptr<FakeRecorderLog> log_;
};
