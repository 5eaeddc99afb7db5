#pragma once
// The notice card shown above the dictation pill: the kind's symbol in its colour, the message and, with an
// action title, one small secondary button that calls `action`.
//
//   auto* toast = new Toast(Toast::Kind::error, tr("Couldn't paste."), tr("Retry"));
//   toast->action = [&] { dictation.retryFromToast(); };
//
// The card carries its own soft shadow below it; leave it some room (about 16 below) in the parent.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Quillet/DictationPhase/DictationPhase.h"

class AppButton;
class SymbolView;
class Text;

class Toast : public QWidget {
    Q_OBJECT
public:
    using Kind = ToastKind;

    explicit Toast(QWidget* parent = nullptr);
    Toast(Kind kind, const QString& message, std::optional<QString> actionTitle = std::nullopt,
          QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setKind(Kind kind);

    const QString& message() const { return message_; }
    void setMessage(const QString& message);

    // The title of the card's one button; no button without it.
    const std::optional<QString>& actionTitle() const { return actionTitle_; }
    void setActionTitle(std::optional<QString> title);

    // Called by the button; by default does nothing.
    std::function<void()> action = [] {};

    // The button while there is an action title, else null.
    AppButton* button() const { return button_; }

    // The symbol name of a kind ("info.circle.fill", ...).
    static QString symbolFor(Kind kind);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void sync();

    Kind kind_ = Kind::info;
    QString message_;
    std::optional<QString> actionTitle_;
    SymbolView* symbol_;
    Text* text_;
    AppButton* button_ = nullptr;
};
