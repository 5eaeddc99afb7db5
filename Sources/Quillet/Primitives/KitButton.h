#pragma once
// The base of the kit's painted clickable pieces (cards, tabs, sidebar items, switches, pill buttons): the
// whole rectangle is the hit area, Tab reaches it, Space and Return click it, and it keeps a hover flag.
// A checkable KitButton never flips its own checked state: the caller sets it from its model.

#include <QAbstractButton>

namespace Kit {
// Return and Enter click a focused button (Space does already): true when `event` was that and is used.
bool clickOnReturn(QAbstractButton* button, QKeyEvent* event);
}  // namespace Kit

class KitButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit KitButton(QWidget* parent = nullptr);

    // The pointer is over the button.
    bool hovered() const { return hovered_; }

protected:
    void nextCheckState() override {}
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};
