#pragma once
// A card to pick one option: a title, a wrapping detail and, while selected, a check mark and an accent
// outline. It never changes `selected` itself: clicked() tells the caller, who sets it.
//
//   auto* card = new SelectCard(tr("Formal"), tr("Full capitals and punctuation."), tone == "formal");
//   connect(card, &SelectCard::clicked, this, [this] { prefs.setStyles(...); });
//
// Takes the full width offered; its height follows the detail's lines (heightForWidth), and in a row given
// no alignment it takes the row's height, so the cards of one row are of one height. Keyboard focus shows
// as a ring in the text colour inside the outline, never in the selected accent. Assistive technologies
// see a radio button, checked while selected. The cards of one parent are one set of choices (Focus.h): one
// Tab stop, the arrow keys moving among them. A title too long for the card wraps, never cut.

#include "Quillet/Primitives/KitButton.h"

class SelectCard : public KitButton {
    Q_OBJECT
public:
    SelectCard(const QString& title, const QString& detail, bool selected = false, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    const QString& detail() const { return detail_; }
    void setDetail(const QString& detail);
    bool selected() const { return isChecked(); }
    void setSelected(bool selected) { setChecked(selected); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString title_, detail_;
};
