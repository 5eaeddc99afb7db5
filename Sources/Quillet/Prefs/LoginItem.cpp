/*
 * Starting at login is switched by writing or deleting a desktop entry in the autostart folder.
 * The file is the only record of the state: nothing is cached, so a change made by another program
 * shows at the next call. Both directions of the switch end by reading the file back.
 */
#include "Quillet/Prefs/LoginItem.h"

#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include "Base/AtomicFile.h"

namespace fs = std::filesystem;

QString LoginItem::defaultFilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative path counts as unset, as the XDG base directory rules ask.
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) base = qEnvironmentVariable("HOME") + "/.config";
    return base + "/autostart/quillet.desktop";
}

LoginItem::LoginItem(QString filePath, QString program) : filePath_(std::move(filePath)), program_(std::move(program)) {}

// A readable file counts as on unless its main group says Hidden=true, which desktop entries use
// to mean deleted.
bool LoginItem::enabled() const {
    QFile file(filePath_);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QTextStream in(&file);
    bool inMainGroup = false;
    for (QString line; in.readLineInto(&line);) {
        line = line.trimmed();
        if (line.startsWith(u'[')) {
            // Any other group header switches this off again, so a Hidden key in a later group is
            // ignored.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || line.left(eq).trimmed() != QLatin1String("Hidden")) continue;
        if (line.mid(eq + 1).trimmed() == QLatin1String("true")) return false;
    }
    return true;
}

// Two layers of escaping, in this order: a$b becomes a\$b in the loop, then a\\$b in the file, and
// one backslash in the path ends as four. An empty result means the path cannot be written: a line
// break in it would end the Exec line.
QString LoginItem::execValue(const QString& program) {
    QString quoted;
    for (QChar ch : program) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) return {};
        // Inside a quoted argument these four take a backslash.
        if (ch == u'"' || ch == u'`' || ch == u'$' || ch == u'\\') quoted += u'\\';
        // A field code starts with %; a literal one is doubled.
        if (ch == u'%') quoted += u'%';
        quoted += ch;
    }
    // The value is a desktop-entry string too, whose own escape for a backslash is a second one.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}

bool LoginItem::setEnabled(bool on) {
    const fs::path path = filePath_.toStdString();
    std::error_code ec;
    if (!on) {
        // Removing a file that does not exist sets no error, so switching off twice succeeds.
        fs::remove(path, ec);
        return !ec && !enabled();
    }
    const QString program = program_.isEmpty() ? QCoreApplication::applicationFilePath() : program_;
    const QString exec = execValue(program);
    // An empty program needs its own test, since execValue turns it into a pair of quotes, which
    // is not empty.
    if (program.isEmpty() || exec.isEmpty()) return false;
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tavro\n"
                              "Comment=Hold a shortcut, speak, and the text is typed where you are\n"
                              "Exec=%1 --autostart\n"
                              "Icon=quillet\n"
                              "Terminal=false\n"
                              "StartupNotify=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(exec);
    try {
        fs::create_directories(path.parent_path());
        writeFileAtomically(path, entry.toStdString());
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return enabled();
}
