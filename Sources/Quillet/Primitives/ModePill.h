#pragma once
// The badge that says where speech goes: "Private mode" (lock, success colours) or "Cloud mode" (cloud,
// muted). Follows the setting at once. It is a button: the main window decides what a click does.

#include "Quillet/Primitives/KitButton.h"

class Prefs;

class ModePill : public KitButton {
    Q_OBJECT
public:
    explicit ModePill(Prefs& prefs, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void sync();
    Prefs& prefs_;
};
