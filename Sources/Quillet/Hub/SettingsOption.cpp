#include "Quillet/Hub/SettingsOption.h"

#include <QBoxLayout>

#include "Quillet/Primitives/SelectCard.h"

QList<SelectCard*> addOptionCards(QBoxLayout* row, const QList<SettingsOption>& options, QWidget* parent,
                                  std::function<void(const QString& key)> picked) {
    QList<SelectCard*> cards;
    for (const SettingsOption& option : options) {
        auto* card = new SelectCard(option.title, option.detail, false, parent);
        QObject::connect(card, &SelectCard::clicked, parent, [picked, key = option.key] { picked(key); });
        row->addWidget(card, 1, Qt::AlignTop);
        cards.append(card);
    }
    return cards;
}
