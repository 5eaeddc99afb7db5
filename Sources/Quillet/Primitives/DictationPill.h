#pragma once
// The dark capsule of the floating bar that shows what the dictation is doing. Its size follows the phase
// (a fixed size, so the bar's layout follows): idle 40 × 8, an empty dash; recording 132 × 34 with a level
// meter of every level; hands-free 132 × 34 with a cancel button, a meter of the oldest 12 levels and a stop
// button; processing 132 × 34 with a spinner; error 34 high and as wide as its message.
//
//   pill->setPhase(DictationPill::Phase::recording());
//   pill->setLevels(recorder.levels());
//   pill->onStop = [&] { dictation.stop(); };
//
// Assistive technologies see one group named "Dictation ready", "Listening", "Transcribing" or the error
// message; the two buttons stay reachable inside it. The pieces are named "meter", "cancel" and "stop".

#include <QWidget>
#include <functional>
#include <vector>

#include "Quillet/DictationPhase/DictationPhase.h"

class KitButton;
class LevelMeter;
class Spinner;
class SymbolView;
class Text;

class DictationPill : public QWidget {
    Q_OBJECT
public:
    using Phase = PillPhase;

    explicit DictationPill(QWidget* parent = nullptr);
    DictationPill(Phase phase, std::vector<double> levels, QWidget* parent = nullptr);

    const Phase& phase() const { return phase_; }
    void setPhase(Phase phase);

    // Microphone levels, each 0 to 1, oldest first.
    const std::vector<double>& levels() const { return levels_; }
    void setLevels(std::vector<double> levels);

    // Called by the hands-free phase's stop and cancel buttons; by default they do nothing.
    std::function<void()> onStop = [] {};
    std::function<void()> onCancel = [] {};

protected:
    void paintEvent(QPaintEvent*) override;

private:
    KitButton* pillButton(const QString& symbol, const QString& label, std::function<void()> DictationPill::*action);
    void sync();

    Phase phase_;
    std::vector<double> levels_;
    LevelMeter* meter_;
    KitButton* cancel_;
    KitButton* stop_;
    Spinner* spinner_;
    SymbolView* errorSymbol_;
    Text* errorText_;
};
