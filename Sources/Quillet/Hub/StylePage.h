#pragma once
// The Style page: how much the clean-up step changes a dictation, and per kind of application which tone
// it writes in. Every choice is written to Prefs at once; the page follows Prefs when it changes
// elsewhere. The pieces are named: the "Clean-up" and "Tone" groups of cards (each card by its title; a tone
// hidden on this tab stays in its group), the "tabs" strip, the "toneRow" and the "banner".
//
//   auto* page = new StylePage(prefs);   // starts on the "Personal" tab

#include <QList>
#include <QString>
#include <QWidget>

#include "Quillet/Hub/SettingsOption.h"
#include "QuilletCore/AppCategory.h"
#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

class Banner;
class Prefs;
class SelectCard;
class Text;
class UnderlineTabs;

class StylePage : public QWidget {
    Q_OBJECT
public:
    // The clean-up levels and the tones, in the order shown.
    static const QList<SettingsOption<CleanupLevel>>& levels();
    static const QList<SettingsOption<Tone>>& tones();
    // The tone tabs, in order; a tab's category is the one whose text is its title lower-cased (other for
    // any other tab).
    static const QStringList& tabs();

    explicit StylePage(Prefs& prefs, const QString& tab = QStringLiteral("Personal"), QWidget* parent = nullptr);

    const QString& tab() const { return tab_; }
    void setTab(const QString& tab);
    // The line under the tabs: which applications the current tab covers.
    QString tabHint() const;
    // The tones shown on the current tab (three of the four).
    QList<Tone> visibleTones() const;

private:
    AppCategory category() const;
    void chooseTone(Tone tone);
    void sync();

    Prefs& prefs_;
    QString tab_;
    QList<SelectCard*> levelCards_;
    QList<SelectCard*> toneCards_;
    UnderlineTabs* tabStrip_;
    Text* hint_;
    QWidget* toneRow_;
    Banner* banner_;
};
