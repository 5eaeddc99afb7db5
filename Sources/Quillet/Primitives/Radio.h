#pragma once
// One choice of a set, drawn from the theme's tokens: an accent disc with a light centre when chosen, an
// outlined circle otherwise, its label after it. Fusion derives its own ring from the window colour, which
// leaves it almost invisible on the dark background. Still a QRadioButton, so a QButtonGroup keeps the
// choice exclusive, the arrow keys move between the choices, and assistive technologies read it as one.
//
//   auto* group = new QButtonGroup(this);
//   group->addButton(new Radio(tr("Keep it"), column), 0);
//   connect(group, &QButtonGroup::idClicked, ...);   // the caller then checks the button its model names

#include <QRadioButton>

class Radio : public QRadioButton {
    Q_OBJECT
public:
    explicit Radio(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent*) override;
};
