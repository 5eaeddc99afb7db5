#pragma once
// The languages the user speaks: a menu button with "Detect automatically" and one check item per
// language, and under it a note on how the choice is used (which follows Private mode at once).
//
// The title names the chosen languages in the table's order ("English, Japanese"), or "Detect
// automatically" when none is chosen. Checking a language appends its code to Prefs' list, unchecking
// removes every occurrence; codes outside the table stay in the list and are never shown. The menu stays
// open while languages are ticked (by click, Return or Space); "Detect automatically" closes it.

#include <QWidget>

class QMenu;
class QToolButton;
class Text;
class Prefs;

class LanguagePicker : public QWidget {
    Q_OBJECT
public:
    explicit LanguagePicker(Prefs& prefs, QWidget* parent = nullptr);

    QToolButton* button() const { return button_; }
    QMenu* menu() const { return menu_; }
    // The button's full title (before eliding to its width).
    const QString& title() const { return title_; }
    const QString& note() const;

    static QString titleFor(const QStringList& codes);

private:
    void sync();

    Prefs& prefs_;
    QToolButton* button_;
    QMenu* menu_;
    Text* note_;
    QString title_;
};
