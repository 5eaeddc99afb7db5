#pragma once
// A symbol before a wrapping line of text, both in one colour: the status lines of the privacy and cloud
// views ("Private speech model ready", "Invite code saved") and the lines of the "what leaves" box.

#include <QWidget>

#include "Quillet/Theme/Theme.h"

class SymbolView;
class Text;

class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    SymbolLabel(const QString& symbol, const QString& text, const Theme::Color& color, QWidget* parent = nullptr);

    void set(const QString& symbol, const QString& text);
    void setText(const QString& text);
    QString text() const;

private:
    SymbolView* symbol_;
    Text* text_;
};
