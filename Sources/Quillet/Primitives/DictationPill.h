#pragma once
// The dark capsule of the floating bar that shows what the dictation is doing.

#include <QWidget>
#include <functional>
#include <vector>

#include "Quillet/Primitives/DictationPhase.h"

class DictationPill : public QWidget {
    Q_OBJECT
public:
    using Phase = PillPhase;

    explicit DictationPill(QWidget* parent = nullptr);

    const Phase& phase() const { return phase_; }
    void setPhase(Phase phase);

    // Microphone levels, each 0 to 1, oldest first.
    const std::vector<double>& levels() const { return levels_; }
    void setLevels(std::vector<double> levels);

    // Called by the hands-free phase's stop and cancel buttons; by default they do nothing.
    std::function<void()> onStop = [] {};
    std::function<void()> onCancel = [] {};

private:
    Phase phase_;
    std::vector<double> levels_;
};
