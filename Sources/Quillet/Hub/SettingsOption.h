#pragma once
// One choice of a settings page (a clean-up level, a tone, an appearance, a history retention): the
// setting's value, and what the page shows for it.

#include <QList>
#include <QString>
#include <concepts>
#include <functional>
#include <utility>

class QBoxLayout;
class QWidget;
class SelectCard;

template <class E>
struct SettingsOption {
    E key;  // the setting's value
    QString title;
    QString detail;
};

// One SelectCard per title and detail, in order, added to `row` with equal widths and one height, the
// tallest card's (so a shorter detail leaves room at the bottom), in a group named `groupName` for
// assistive technologies; a click on a card calls `picked` with its index. The cards start unselected.
// The group's object name is `groupName` and each card's its title.
QList<SelectCard*> addSelectCards(QBoxLayout* row, const QString& groupName,
                                  const QList<std::pair<QString, QString>>& texts, QWidget* parent,
                                  std::function<void(qsizetype index)> picked);

// The cards of `options`; a click on a card calls `picked` with its option's key.
template <class E, std::invocable<E> Picked>
QList<SelectCard*> addOptionCards(QBoxLayout* row, const QString& groupName, const QList<SettingsOption<E>>& options,
                                  QWidget* parent, Picked picked) {
    QList<std::pair<QString, QString>> texts;
    for (const SettingsOption<E>& option : options) texts.append({option.title, option.detail});
    return addSelectCards(row, groupName, texts, parent,
                          [options, picked = std::move(picked)](qsizetype index) { picked(options[index].key); });
}
