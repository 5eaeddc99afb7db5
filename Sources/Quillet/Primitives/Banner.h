#pragma once
// An information line on a quiet background, full width: an info symbol and the message.

#include "Quillet/Primitives/SurfacePanel.h"

class Text;

class Banner : public SurfacePanel {
    Q_OBJECT
public:
    explicit Banner(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);

private:
    Text* message_;
};
