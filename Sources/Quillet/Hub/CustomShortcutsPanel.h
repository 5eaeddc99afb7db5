#pragma once
// The desktop's custom shortcuts for the program, where no key can be held (services.customShortcuts), as
// Settings' shortcuts and onboarding show them: what the desktop can do, the program's entries with their
// keys as the desktop binds them (read back, else as the button would add them) and one button that adds
// them to the desktop's settings or takes them out again; a refusal shows under it.
//
//   GNOME runs Tavro's shortcuts from its own settings, on a key's press only ...
//   In GNOME's settings:   Hands-free  [Ctrl] [Space]    Paste last dictation  [Ctrl] [Super] [V]
//   [Remove from GNOME's shortcuts]

#include <QWidget>

class AppButton;
class CustomShortcuts;
class QVBoxLayout;
class Text;

class CustomShortcutsPanel : public QWidget {
    Q_OBJECT
public:
    CustomShortcutsPanel(CustomShortcuts& shortcuts, QWidget* parent = nullptr);

    AppButton* button() const { return button_; }
    // Reads the desktop's settings again (on show, and after each change).
    void sync();

protected:
    void showEvent(QShowEvent* event) override;

private:
    CustomShortcuts& shortcuts_;
    Text* state_;
    QWidget* entries_ = nullptr;
    QVBoxLayout* column_;
    AppButton* button_;
    Text* problem_;
    bool bound_ = false;
};
