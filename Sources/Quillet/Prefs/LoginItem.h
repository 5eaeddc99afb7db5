#pragma once
// Opening the program at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/quillet.desktop
// (default ~/.config/autostart/quillet.desktop), which desktops start when the user logs in.
//
// "Enabled" means the entry exists and does not say Hidden=true (the desktop-entry way of switching an
// entry off). Turning it on writes the entry atomically, with the running program as its command and
// --autostart, so a start at login stays in the tray while a start from the application menu opens the window;
// turning it off removes it. Nothing else of the autostart folder is touched.

#include <QString>

class LoginItem {
public:
    // $XDG_CONFIG_HOME/autostart/quillet.desktop, or ~/.config/autostart/quillet.desktop.
    static QString defaultFilePath();

    // `program`: the command the entry starts; empty means the running program's own file.
    explicit LoginItem(QString filePath = defaultFilePath(), QString program = {});

    // Read from the file at each call, so a change made elsewhere shows.
    bool enabled() const;
    // True when the entry now is as asked; false (nothing reported) when it could not be written or
    // removed, and then enabled() tells the real state.
    bool setEnabled(bool enabled);

    const QString& filePath() const { return filePath_; }
    // The Exec line's value for `program`: one argument, quoted and escaped as desktop entries require.
    // Empty for a path a desktop entry cannot hold (a control character).
    static QString execValue(const QString& program);

private:
    QString filePath_;
    QString program_;
};
