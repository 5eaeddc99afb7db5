#pragma once
// A keyboard shortcut drawn as key caps, e.g. [Ctrl] [Super] [V]. While `listening` (a new shortcut is
// being recorded) the hint "Press keys…" comes first and an accent outline surrounds the row.
// Accessible name: "Recording shortcut" while listening, else the keys joined by spaces.

#include <QStringList>
#include <QWidget>

class QHBoxLayout;
class Text;

class KeyCaps : public QWidget {
    Q_OBJECT
public:
    explicit KeyCaps(const QStringList& keys, bool listening = false, QWidget* parent = nullptr);

    const QStringList& keys() const { return keys_; }
    bool listening() const { return listening_; }
    void setKeys(const QStringList& keys);
    void setListening(bool listening);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void sync();

    QStringList keys_;
    bool listening_;
    QHBoxLayout* row_;
    Text* hint_;
    QList<QWidget*> caps_;
};
