#pragma once
// The greeting card at the top of the Home page: "Good morning, Sam", a line "Hold [keys] and talk. Let go
// to paste." (or another hint, where the desktop cannot hold a key) and a still level meter, on the brand
// colour. One accessible element. Where the line does not fit (a narrow window), the words after the keys go
// under them, wrapping as they need; no word is cut.
//
//   auto* hero = new HeroCard(prefs.ptt().labels(), HeroCard::greeting(clock.now(), userFullName()));
//   auto* hero = new HeroCard(greeting, {tr("Press"), {"Ctrl", "Space"}, tr("and talk. Press it again to paste.")});

#include <QDateTime>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;
class QHBoxLayout;
class Text;

class HeroCard : public QWidget {
    Q_OBJECT
public:
    // The line: words, key caps, words.
    struct Hint {
        QString before;
        QStringList keys;
        QString after;
    };
    // "Hold [keys] and talk. Let go to paste."
    static Hint holdHint(const QStringList& keys);

    HeroCard(const QStringList& keys, const QString& greeting, QWidget* parent = nullptr);
    HeroCard(const QString& greeting, const Hint& hint, QWidget* parent = nullptr);

    // "Good morning" before 12:00, "Good afternoon" before 18:00, else "Good evening"; then ", " and the first
    // word of `fullName` when it has one.
    static QString greeting(const QDateTime& now, const QString& fullName);
    // The same for now and the user's full name from the system.
    static QString greeting();
    // The user's full name from the password database (the part of the GECOS field before the first comma).
    static QString userFullName();

    // The hint is on two lines (the keys, then the rest).
    bool hintBroken() const { return broken_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Puts the rest of the hint beside the keys or under them, for the width the texts have.
    void placeHint(int width);

    QVBoxLayout* texts_;
    QHBoxLayout* hint_;
    Text* rest_;
    int oneLine_ = 0;  // what the hint takes on one line
    bool broken_ = false;
};
