#pragma once
// The badge that says where speech goes: "Private mode" (lock, success colours) or "Cloud mode" (cloud,
// muted). It is a button: the main window decides what a click does, and keeps it in step with the setting.
//
//   auto* pill = new ModePill(prefs.privateMode());
//   connect(&prefs, &Prefs::privateModeChanged, pill, [&prefs, pill] { pill->setPrivate(prefs.privateMode()); });

#include "Quillet/Primitives/KitButton.h"

class ModePill : public KitButton {
    Q_OBJECT
public:
    explicit ModePill(bool privateMode = false, QWidget* parent = nullptr);

    bool isPrivate() const { return private_; }
    void setPrivate(bool privateMode);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool private_ = false;
};
