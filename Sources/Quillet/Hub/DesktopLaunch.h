#pragma once
// Starting the desktop's own programs from the window: its sound settings, its opener of links and files.
// Each gets the environment every child of this program gets (Base/ChildEnvironment.h), so the invite
// code and the model hub's tokens stay in this process.

#include <QString>
#include <QStringList>
#include <QUrl>

// Starts `program` (a path) with `arguments`, detached. False when it couldn't be started.
bool launchDetached(const QString& program, const QStringList& arguments);

// Opens `url` with the desktop's opener (xdg-open). Only where that is not installed, Qt's own opener,
// which passes the whole environment on, takes it.
bool openWithDesktop(const QUrl& url);
