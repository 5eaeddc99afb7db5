#pragma once
// One running program per user and data folder: a later launch hands over to the first one (which
// opens its main window) and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The name is derived from the user and the data folder, so two data folders (QUILLET_HOME) can run
    // side by side.
    explicit SingleInstance(QObject* parent = nullptr);

    // True when another instance answered and was told to reopen; this one should exit.
    bool handOver();
    // Starts listening; `reopen` runs on the main thread whenever a later launch hands over.
    bool listen(std::function<void()> reopen);

    static QString serverName();

private:
    QLocalServer server_;
    std::function<void()> reopen_;
};
