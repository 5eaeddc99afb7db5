#pragma once
// The onboarding step "Check your microphone": the microphone picker over a live level meter. While the
// step is on screen it records from the chosen microphone into a throw-away file, only to draw the level;
// nothing it records is kept, transcribed or saved to the history.
//
//   auto* test = new MicTest(services.makeRecorder(), prefs, folder / "mic-test.m4a", picker);
//
// Shown: starts recording. Hidden or destroyed: cancels, which deletes the file. A change of the "micID"
// setting while shown cancels and starts again 0.3 s later on the new microphone; a restart that falls
// due after the step has left the screen does nothing, so no recording outlives the view. A start that
// fails replaces the meter by the error's message, until a later start succeeds.
//
// Assistive technologies read the level box as one element "Input level", whose value is "Hearing you"
// once a level above 0.15 was seen since the recording started, else "Quiet".

#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>

class IRecorder;
class LevelMeter;
class Prefs;
class Text;

class MicTest : public QWidget {
    Q_OBJECT
public:
    // `picker` (the microphone choice shown above the meter) becomes a child; it may be null.
    MicTest(std::unique_ptr<IRecorder> recorder, Prefs& prefs, std::filesystem::path url, QWidget* picker,
            QWidget* parent = nullptr);
    ~MicTest() override;

    // What the box shows: the last start's error, or none while the meter shows.
    const std::optional<QString>& error() const { return error_; }
    // The highest level seen since the recording started.
    double peak() const { return peak_; }
    // "Hearing you" or "Quiet".
    QString levelDescription() const;
    // How long a microphone change waits before it records again.
    static constexpr int restartDelayMs = 300;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void start();
    void stop();
    void sample();
    void microphoneChanged();

    std::unique_ptr<IRecorder> recorder_;
    Prefs& prefs_;
    std::filesystem::path url_;
    std::optional<QString> error_;
    double peak_ = 0;
    bool recording_ = false;

    QWidget* levelBox_;
    QWidget* errorRow_;
    LevelMeter* meter_;
    Text* errorText_;
    QTimer poll_;     // reads the recorder's levels while it records
    QTimer restart_;  // the delayed start after a microphone change
};
