#include "Quillet/Hub/SettingsOption.h"

#include <QBoxLayout>

#include "Quillet/Primitives/SelectCard.h"

QList<SelectCard*> addSelectCards(QBoxLayout* row, const QList<std::pair<QString, QString>>& texts, QWidget* parent,
                                  std::function<void(qsizetype index)> picked) {
    QList<SelectCard*> cards;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        auto* card = new SelectCard(texts[i].first, texts[i].second, false, parent);
        QObject::connect(card, &SelectCard::clicked, parent, [picked, i] { picked(i); });
        row->addWidget(card, 1);  // no alignment: every card takes the row's height
        cards.append(card);
    }
    return cards;
}
