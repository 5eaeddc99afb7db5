#pragma once
// One choice of a settings page (a clean-up level, a tone, an appearance, a history retention): the text
// stored in the settings file, and what the page shows for it.

#include <QList>
#include <QString>
#include <functional>

class QBoxLayout;
class QWidget;
class SelectCard;

struct SettingsOption {
    QString key;  // the value stored in the settings file
    QString title;
    QString detail;
};

// One SelectCard per option, in order, added to `row` with equal widths and aligned to the top; a click
// on a card calls `picked` with its option's key. The cards start unselected.
QList<SelectCard*> addOptionCards(QBoxLayout* row, const QList<SettingsOption>& options, QWidget* parent,
                                  std::function<void(const QString& key)> picked);
