#pragma once
// A sheet of a window: a modal panel over it, centred on it, with a title, its content and a row of
// buttons at the trailing edge. It is a frameless dialog (no title bar, no window-manager buttons) with
// rounded corners, drawn in the theme's background with a hairline edge; the window behind is dimmed while
// it shows, and only that window is blocked. Escape rejects;
// the button made default answers Return. Tab walks its controls in the order they show. When it closes,
// the focus goes back to the control that opened it. A click on the window behind leaves the keyboard in
// the sheet (it takes the activation back), and the window's application-wide actions (Ctrl+Q's Quit)
// work from it.
//
//   auto* sheet = new Sheet(tr("Add a word"), 400, page);    // of page's window
//   sheet->addContent(field);
//   AppButton* add = sheet->addButton(tr("Add"), AppButtonStyle::Variant::primary);
//   sheet->open();                                            // never exec(): nothing waits on it
//
// `ConfirmSheet` asks one question: a message under the title, Cancel (the default, so Return is safe)
// and the action, which accepts.

#include <QDialog>
#include <QPointer>

#include "Quillet/Primitives/AppButton.h"

class QHBoxLayout;
class QVBoxLayout;
class Text;

class Sheet : public QDialog {
    Q_OBJECT
public:
    // `width` is the sheet's whole width; the content is inset 24 on every side.
    Sheet(const QString& title, int width, QWidget* parent);

    Text* titleText() const { return title_; }
    // Adds a field (or block) below the title and what was added before it.
    void addContent(QWidget* content);
    // Appends a button to the row at the bottom (Return does not press it unless made default).
    AppButton* addButton(const QString& label, AppButtonStyle::Variant variant);
    // Sets the height to what the content needs at the fixed width; call after showing or hiding a part.
    void fit();
    // Where the focus goes back when the sheet closes; by default what had it in the window when the
    // sheet opened.
    void setOpener(QWidget* opener) { opener_ = opener; }

    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

    // The focus ring shows from the moment the sheet opens (not only once the keyboard moves the focus).
    bool ringAtOnce_ = false;

private:
    class Dimmer;
    Text* title_;
    QPointer<QWidget> opener_;
    QPointer<QWidget> dimmer_;
    QVBoxLayout* column_;
    QHBoxLayout* buttons_;
};

class ConfirmSheet : public Sheet {
    Q_OBJECT
public:
    ConfirmSheet(const QString& title, const QString& message, const QString& action, AppButtonStyle::Variant variant,
                 QWidget* parent);

    Text* messageText() const { return message_; }
    AppButton* cancelButton() const { return cancel_; }
    AppButton* actionButton() const { return action_; }

private:
    Text* message_;
    AppButton* cancel_;
    AppButton* action_;
};
