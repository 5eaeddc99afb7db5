/*
 * Turns an application id into an icon in two layers. icon() answers from one process-wide cache
 * and asks the resolver only about an id it has not met; fromDesktopEntry(), the resolver set at
 * the start, finds the id's desktop entry and loads the icon it names. The id becomes part of a
 * path, so it is checked before any file is looked at.
 */
#include "Quillet/Primitives/AppIcons.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <map>

namespace AppIcons {
namespace {

struct State {
    Resolver resolver = [](const QString& id) { return fromDesktopEntry(id); };
    std::map<QString, std::optional<QIcon>> cache;
};

State& state() {
    static State s;
    return s;
}

// The id comes from any X client: it must stay one file name.
bool safeName(const QString& id) {
    return !id.isEmpty() && !id.contains(u'/') && !id.contains(QLatin1String("..")) && !id.contains(QChar(0));
}

// The Icon= value of the entry's [Desktop Entry] group.
QString iconKey(const QString& path) {
    QFile file(path);
    // The shift binds before the comparison, so the limit is 1048576 bytes; a larger entry counts
    // as one without an icon.
    if (file.size() > 1 << 20 || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // The next group header ends the search, so an Icon= line in a later group is not
            // taken.
            if (inEntry) break;
            inEntry = line == QLatin1String("[Desktop Entry]");
        } else if (inEntry && line.startsWith(QLatin1String("Icon="))) {
            return line.mid(5).trimmed();
        }
    }
    return {};
}

}  // namespace

std::optional<QIcon> fromDesktopEntry(const QString& bundleID, const QStringList& dataDirs) {
    if (!safeName(bundleID)) return std::nullopt;
    const QStringList dirs = dataDirs.isEmpty() ? QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation) : dataDirs;
    for (const QString& dir : dirs) {
        const QString entry = dir + QLatin1String("/applications/") + bundleID + QLatin1String(".desktop");
        if (!QFileInfo::exists(entry)) continue;
        const QString name = iconKey(entry);
        // The first folder that holds the entry decides: without a usable icon there, later
        // folders are not tried.
        if (name.isEmpty()) return std::nullopt;
        QIcon icon = QFileInfo(name).isAbsolute() ? (QFileInfo::exists(name) ? QIcon(name) : QIcon()) : QIcon::fromTheme(name);
        if (icon.isNull()) return std::nullopt;
        return icon;
    }
    return std::nullopt;
}

std::optional<QIcon> icon(const std::optional<QString>& bundleID) {
    if (!bundleID) return std::nullopt;
    State& s = state();
    const auto it = s.cache.find(*bundleID);
    if (it != s.cache.end()) return it->second;
    std::optional<QIcon> found = s.resolver(*bundleID);
    s.cache.emplace(*bundleID, found);
    return found;
}

void setResolver(Resolver resolver) {
    state().resolver = std::move(resolver);
    // Answers of the former resolver must not stand for the new one.
    state().cache.clear();
}

}  // namespace AppIcons
