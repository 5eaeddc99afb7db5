/*
 * Starts outside programs detached, with an environment built from childenvironment::entries() in
 * place of this process's own.
 */
#include "Quillet/Hub/DesktopLaunch.h"

#include <QDesktopServices>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "Base/ChildEnvironment.h"

bool launchDetached(const QString& program, const QStringList& arguments) {
    QProcessEnvironment environment;
    for (const std::string& entry : childenvironment::entries()) {
        // Splits at the first '=', so a value may hold more of them: A=b=c gives A and b=c.
        const auto at = entry.find('=');
        if (at == std::string::npos) continue;
        environment.insert(QString::fromStdString(entry.substr(0, at)), QString::fromStdString(entry.substr(at + 1)));
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    // Keeps the child from reading this process's standard input.
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

bool openWithDesktop(const QUrl& url) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return QDesktopServices::openUrl(url);
    return launchDetached(opener, {url.toString(QUrl::FullyEncoded)});
}
