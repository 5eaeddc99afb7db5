#pragma once
// An on/off switch with its label before it, tinted accent when on.
//
//   auto* login = new Switch(tr("Launch at login"), loginItem.enabled());
//   connect(login, &Switch::toggled, ...);   // a click flips it and emits toggled(bool)

#include "Quillet/Primitives/KitButton.h"

class Switch : public KitButton {
    Q_OBJECT
public:
    explicit Switch(const QString& label, bool on = false, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override { setChecked(!isChecked()); }
};
