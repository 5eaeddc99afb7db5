#include "Quillet/Hub/SettingsOption.h"

#include <QBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/SelectCard.h"

QList<SelectCard*> addSelectCards(QBoxLayout* row, const QString& groupName,
                                  const QList<std::pair<QString, QString>>& texts, QWidget* parent,
                                  std::function<void(qsizetype index)> picked) {
    // The cards in a group of their own, which names them for assistive technologies (it draws nothing).
    auto* group = new QWidget(parent);
    group->setObjectName(groupName);
    group->setAccessibleName(groupName);
    Kit::setAccessible(group, QAccessible::Grouping);
    auto* inside = new QHBoxLayout(group);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->setSpacing(row->spacing());
    QList<SelectCard*> cards;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        auto* card = new SelectCard(texts[i].first, texts[i].second, false, group);
        card->setObjectName(texts[i].first);
        QObject::connect(card, &SelectCard::clicked, parent, [picked, i] { picked(i); });
        inside->addWidget(card, 1);  // no alignment: every card takes the row's height
        cards.append(card);
    }
    row->addWidget(group, 1);
    return cards;
}
