#pragma once
// The notice card shown above the dictation pill.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Quillet/Primitives/DictationPhase.h"

class Toast : public QWidget {
    Q_OBJECT
public:
    using Kind = ToastKind;

    explicit Toast(QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setKind(Kind kind);

    const QString& message() const { return message_; }
    void setMessage(const QString& message);

    // The title of the card's one button; no button without it.
    const std::optional<QString>& actionTitle() const { return actionTitle_; }
    void setActionTitle(std::optional<QString> title);

    // Called by the button; by default does nothing.
    std::function<void()> action = [] {};

private:
    Kind kind_ = Kind::info;
    QString message_;
    std::optional<QString> actionTitle_;
};
