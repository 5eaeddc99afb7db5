#include "Quillet/Primitives/DictationPill.h"

DictationPill::DictationPill(QWidget* parent) : QWidget(parent) {}

void DictationPill::setPhase(Phase phase) {
    phase_ = std::move(phase);
    update();
}

void DictationPill::setLevels(std::vector<double> levels) {
    levels_ = std::move(levels);
    update();
}
