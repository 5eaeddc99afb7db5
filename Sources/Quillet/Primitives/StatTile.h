#pragma once
// A large number over a small caption on a quiet tile, full width. The value is already formatted by the
// caller; its digits keep equal widths, so a changing number does not jitter. One accessible element.

#include "Quillet/Primitives/SurfacePanel.h"

class Text;

class StatTile : public SurfacePanel {
    Q_OBJECT
public:
    StatTile(const QString& value, const QString& label, QWidget* parent = nullptr);

    void setValue(const QString& value);
    Text* valueText() const { return value_; }

private:
    Text* value_;
    Text* label_;
};
