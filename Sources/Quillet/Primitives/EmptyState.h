#pragma once
// The placeholder where a list has nothing to show: a symbol, a title and a short explanation, centred,
// with 48 points free above and below. One accessible element.

#include <QWidget>

class Text;

class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(const QString& symbol, const QString& title, const QString& detail, QWidget* parent = nullptr);
    Text* title() const { return title_; }
    Text* detail() const { return detail_; }

private:
    Text* title_;
    Text* detail_;
};
