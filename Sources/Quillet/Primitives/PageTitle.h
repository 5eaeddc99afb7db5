#pragma once
// The heading at the top of a page: a large title (a heading for assistive technologies) over a muted line.

#include <QWidget>

class Text;

class PageTitle : public QWidget {
    Q_OBJECT
public:
    PageTitle(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    Text* title() const { return title_; }
    Text* subtitle() const { return subtitle_; }

private:
    Text* title_;
    Text* subtitle_;
};
