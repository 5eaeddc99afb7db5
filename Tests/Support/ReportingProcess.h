#pragma once
// A helper program run by a test that reports on its stdout, one line at a time: "text <hex>" lines say
// what its text field holds now (UTF-8 in hex), every other line is an answer the test waits for. Needs a
// Q(Core|Gui)Application for its QProcess and the event-loop pump.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "Support/EventLoop.h"
#include "Support/HangBound.h"

class ReportingProcess {
public:
    ~ReportingProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(1000)) process_.kill();
        process_.waitForFinished(1000);
    }

    QProcess& process() { return process_; }

    // The field's text as last reported.
    std::string text() {
        drain();
        return text_;
    }
    bool waitForText(const std::string& expected, std::chrono::milliseconds timeout = testwait::kHangBound) {
        return pumpUntil([&] { return text() == expected; }, timeout);
    }

protected:
    void setText(std::string text) { text_ = std::move(text); }

    // Starts the helper, its field holding `text`, and waits for its "ready" line; its pid, or 0 when it did
    // not start, `opened` (what opens the field in a helper that serves its windows, once it runs) failed, or
    // it never said it was ready.
    long long startUntilReady(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                              const std::string& text, const std::function<bool()>& opened = {}) {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, args);
        if (!process_.waitForStarted(testwait::kHangBoundMs)) return 0;
        if (opened && !opened()) return 0;
        setText(text);
        if (!next("ready", testwait::kHangBound)) return 0;
        return process_.processId();
    }

    void send(const QByteArray& line) {
        process_.write(line + "\n");
        process_.waitForBytesWritten(1000);
    }

    // The rest of the next reported line that starts with `prefix`; nothing if none came in time.
    std::optional<QByteArray> next(const QByteArray& prefix, std::chrono::milliseconds timeout) {
        std::optional<QByteArray> found;
        pumpUntil(
            [&] {
                drain();
                for (size_t i = 0; i < lines_.size(); ++i) {
                    if (lines_[i].startsWith(prefix)) {
                        found = lines_[i].mid(prefix.size());
                        lines_.erase(lines_.begin(), lines_.begin() + long(i) + 1);
                        return true;
                    }
                }
                return process_.state() == QProcess::NotRunning;
            },
            timeout);
        return found;
    }

private:
    void drain() {
        process_.waitForReadyRead(0);
        buffer_ += process_.readAllStandardOutput();
        for (qsizetype nl; (nl = buffer_.indexOf('\n')) >= 0;) {
            const QByteArray line = buffer_.left(nl);
            buffer_.remove(0, nl + 1);
            if (line.startsWith("text ")) text_ = QByteArray::fromHex(line.mid(5)).toStdString();
            else lines_.push_back(line);
        }
    }

    QProcess process_;
    QByteArray buffer_;
    std::vector<QByteArray> lines_;
    std::string text_;
};
