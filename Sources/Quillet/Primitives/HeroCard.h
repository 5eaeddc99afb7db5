#pragma once
// The greeting card at the top of the Home page: "Good morning, Sam", a line "Hold [keys] and talk. Let go
// to paste." and a still level meter, on the brand colour. One accessible element.
//
//   auto* hero = new HeroCard(prefs.ptt().labels(), HeroCard::greeting(clock.now(), userFullName()));

#include <QDateTime>
#include <QStringList>
#include <QWidget>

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

protected:
    void paintEvent(QPaintEvent*) override;
};
