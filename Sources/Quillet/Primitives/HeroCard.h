#pragma once
// The greeting card at the top of the Home page: "Good morning, Sam", a line "Hold [keys] and talk. Let go
// to paste." and a still level meter, on the brand colour. One accessible element. Where the line does not
// fit (a narrow window), "and talk. Let go to paste." goes under the keys, wrapping as it needs; no word is
// cut.
//
//   auto* hero = new HeroCard(prefs.ptt().labels(), HeroCard::greeting(clock.now(), userFullName()));

#include <QDateTime>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;
class QHBoxLayout;
class Text;

class HeroCard : public QWidget {
    Q_OBJECT
public:
    HeroCard(const QStringList& keys, const QString& greeting, QWidget* parent = nullptr);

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
