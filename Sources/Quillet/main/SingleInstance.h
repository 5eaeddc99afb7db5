#pragma once
// One running program per user and data folder. The first launch takes the data folder's instance lock,
// holds it for as long as it runs and listens for later launches; a later one finds the lock taken and
// hands over to that program (which opens its main window) and ends. The lock is taken in one step, so
// of two launches at the same moment exactly one runs.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        first,       // this process runs: it holds the lock and listens
        handedOver,  // another one runs and was told to reopen: this one ends
        noAnswer,    // another one holds the lock but took no hand-over within the wait: this one ends
    };

    // The name is derived from the user and the data folder, so two data folders (QUILLET_HOME) can run
    // side by side. Needs the application object (the listening socket runs on its event loop).
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands over to the process that holds it, waiting a few seconds at most for one
    // that has just taken it to listen.
    Claim claim();
    // `reopen` runs on the main thread whenever a later launch hands over.
    void onReopen(std::function<void()> reopen);

    static QString serverName();

private:
    bool handOver();
    Claim listen();

    QLocalServer server_;
    std::function<void()> reopen_;
    int lock_ = -1;
};
