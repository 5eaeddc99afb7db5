#include "Quillet/Prefs/Prefs.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <cstdlib>
#include <type_traits>

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QIODevice>
#include <QSettings>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

#include "Base/AtomicFile.h"
#include "Quillet/Background/Background.h"
#include "Quillet/Prefs/Keychain.h"

namespace {

std::atomic<Prefs*> sharedInstance{nullptr};
// What placeShared() chose; empty for defaultFilePath(). Main thread only, like shared()'s creation.
QString& sharedFilePath() {
    static QString path;
    return path;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Shortcuts are kept as JSON text; anything that is not text, or does not decode, gives the default.
Shortcut readShortcut(const QVariant& v, const Shortcut& fallback) {
    QByteArray bytes;
    if (v.typeId() == QMetaType::QString) bytes = v.toString().toUtf8();
    else if (v.typeId() == QMetaType::QByteArray) bytes = v.toByteArray();
    else return fallback;
    try {
        return Shortcut::fromJsonText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    } catch (const ShortcutDecodeError&) {
        return fallback;
    }
}

std::string readString(const QVariant& v, const std::string& fallback) {
    return v.typeId() == QMetaType::QString ? v.toString().toStdString() : fallback;
}

// One of the enum's texts; anything else (another text, another type, nothing) is none.
template <class E>
std::optional<E> readEnum(const QVariant& v) {
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return fromText<E>(v.toString().toStdString());
}

template <class E>
QString textOf(E value) {
    const std::string_view text = toText(value);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The file keeps booleans as "true"/"false"; "yes" and "1" also read as true, anything else as false.
bool readBool(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s == QLatin1String("1");
    }
    return false;
}

// The file gives back a one-element list as a plain string and an empty list as nothing.
std::vector<std::string> readStringList(const QVariant& v) {
    std::vector<std::string> out;
    if (v.typeId() == QMetaType::QString) {
        out.push_back(v.toString().toStdString());
    } else if (v.typeId() == QMetaType::QStringList) {
        for (const QString& s : v.toStringList()) out.push_back(s.toStdString());
    }
    return out;
}

// The group "styles", or the one map value an earlier version wrote under that key.
QVariantMap storedStyles(QSettings& settings) {
    settings.beginGroup(QStringLiteral("styles"));
    QVariantMap group;
    for (const QString& key : settings.childKeys()) group.insert(key, settings.value(key));
    settings.endGroup();
    if (!group.isEmpty()) return group;
    const QVariant earlier = settings.value(QStringLiteral("styles"));
    return earlier.typeId() == QMetaType::QVariantMap ? earlier.toMap() : QVariantMap();
}

// Accepted only when every value is a string; otherwise the whole map is empty.
std::map<AppCategory, Tone> readStyles(const QVariantMap& map) {
    std::map<AppCategory, Tone> out;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.value().typeId() != QMetaType::QString) return {};
        const auto category = fromText<AppCategory>(it.key().toStdString());
        const auto tone = readEnum<Tone>(it.value());
        if (category && tone) out[*category] = *tone;
    }
    return out;
}

// Invalid when the shortcut cannot be encoded (a label that is not UTF-8): the key is then removed.
QVariant shortcutValue(const Shortcut& s) {
    try {
        return QString::fromStdString(s.toJsonText());
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

QStringList toQt(const std::vector<std::string>& list) {
    QStringList out;
    for (const auto& s : list) out << q(s);
    return out;
}

std::vector<std::string> toStd(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

QVariantMap toVariantMap(const std::map<AppCategory, Tone>& styles) {
    QVariantMap out;
    for (const auto& [category, tone] : styles) out.insert(textOf(category), textOf(tone));
    return out;
}


// --- The file's text, as QSettings reads it back -------------------------------------------------------

// A key or section name: letters, digits and "_-." as they are, a slash as a backslash, anything else
// percent-escaped ("%XX", or "%UXXXX" beyond Latin-1).
QByteArray iniKey(const QString& key) {
    QByteArray out;
    for (QChar c : key) {
        const char16_t u = c.unicode();
        if (u == u'/') {
            out += '\\';
        } else if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
                   u == u'-' || u == u'.') {
            out += char(u);
        } else if (u <= 0xFF) {
            out += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        } else {
            out += "%U" + QByteArray::number(u, 16).rightJustified(4, '0').toUpper();
        }
    }
    return out;
}

// A value's text: quoted when it holds a separator or spaces at its ends, with quotes, backslashes and
// control characters escaped. A text starting with "@" holds bytes (one per character) and is written
// in ASCII with "\x" escapes.
QByteArray iniText(const QString& text) {
    const bool bytes = text.startsWith(u'@');
    QByteArray out;
    bool quote = false;
    bool hexBefore = false;  // a "\x" escape ends at the first character that is not a hex digit
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u';' || u == u',' || u == u'=') quote = true;
        const bool hexDigit = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (hexBefore && hexDigit) {
            out += "\\x" + QByteArray::number(u, 16);
            continue;
        }
        hexBefore = false;
        switch (u) {
            case u'\a': out += "\\a"; break;
            case u'\b': out += "\\b"; break;
            case u'\f': out += "\\f"; break;
            case u'\n': out += "\\n"; break;
            case u'\r': out += "\\r"; break;
            case u'\t': out += "\\t"; break;
            case u'\v': out += "\\v"; break;
            case u'"':
            case u'\\':
                out += '\\';
                out += char(u);
                break;
            default:
                if (u <= 0x1F || (bytes && u >= 0x7F)) {
                    out += "\\x" + QByteArray::number(u, 16);
                    hexBefore = true;
                } else if (bytes) {
                    out += char(u);
                } else {
                    out += QString(c).toUtf8();
                }
        }
    }
    if (quote || out.startsWith(' ') || out.endsWith(' ')) out = '"' + out + '"';
    return out;
}

// One value as QSettings keeps it in text: texts, booleans and numbers as text (a text that starts with
// "@" doubled), byte arrays and other types in its "@ByteArray(...)" and "@Variant(...)" forms.
QString iniValue(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::UnknownType: return QStringLiteral("@Invalid()");
        case QMetaType::QString: {
            const QString text = value.toString();
            return text.startsWith(u'@') ? u'@' + text : text;
        }
        case QMetaType::QByteArray:
            return QStringLiteral("@ByteArray(") + QString::fromLatin1(value.toByteArray()) + u')';
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double: return value.toString();
        default: {
            QByteArray data;
            QDataStream stream(&data, QIODevice::WriteOnly);
            stream.setVersion(QDataStream::Qt_4_0);
            stream << value;
            return QStringLiteral("@Variant(") + QString::fromLatin1(data) + u')';
        }
    }
}

QByteArray iniLine(const QString& key, const QVariant& value) {
    QByteArray line = iniKey(key) + '=';
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList) {
        const QVariantList items = value.toList();
        if (items.isEmpty()) line += "@Invalid()";
        for (qsizetype i = 0; i < items.size(); ++i) line += (i ? ", " : "") + iniText(iniValue(items[i]));
    } else {
        line += iniText(iniValue(value));
    }
    return line + '\n';
}

// Keys without a group go in [General], the others in the section of their first part.
QByteArray iniFile(const QVariantMap& stored) {
    std::map<QString, QByteArray> sections;
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        const qsizetype slash = it.key().indexOf(u'/');
        const QString section = slash < 0 ? QStringLiteral("General") : it.key().left(slash);
        sections[section] += iniLine(slash < 0 ? it.key() : it.key().mid(slash + 1), it.value());
    }
    QByteArray out;
    const auto add = [&out](const QString& name, const QByteArray& lines) {
        if (!out.isEmpty()) out += '\n';
        out += '[' + (name == QLatin1String("General") ? QByteArray("General") : iniKey(name)) + "]\n" + lines;
    };
    if (auto general = sections.find(QStringLiteral("General")); general != sections.end()) {
        add(general->first, general->second);
        sections.erase(general);
    }
    for (const auto& [name, lines] : sections) add(name, lines);
    return out;
}

// Why the file could not be written, as the end of a sentence.
QString whyNotWritten(const std::error_code& error, const QString& file) {
    const QString folder = QString::fromStdString(std::filesystem::path(file.toStdString()).parent_path().string());
    switch (error.value()) {
        case ENOSPC:
        case EDQUOT: return QStringLiteral("the disk is full");
        case EROFS: return QStringLiteral("the folder ") + folder + QStringLiteral(" is read-only");
        case EACCES:
        case EPERM: return QStringLiteral("Tavro isn't allowed to write in ") + folder;
        default: return QStringLiteral("the settings file couldn't be written (") + QString::fromStdString(error.message()) + u')';
    }
}

}  // namespace

Prefs& Prefs::shared() {
    // Left on the heap: workers may still read the snapshot while the process exits.
    static Prefs* instance = [] {
        auto* p = new Prefs(sharedFilePath().isEmpty() ? defaultFilePath() : sharedFilePath());
        sharedInstance.store(p);
        return p;
    }();
    return *instance;
}

PrefsSnapshot PrefsSnapshot::current() {
    Prefs* p = sharedInstance.load();
    return p ? p->snapshot() : PrefsSnapshot{};
}

bool Prefs::placeShared(const QString& filePath) {
    if (sharedInstance.load()) return false;
    sharedFilePath() = filePath;
    return true;
}

QString Prefs::defaultFilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) base = qEnvironmentVariable("HOME") + "/.config";
    return base + "/Quillet/Quillet.conf";
}

const QList<Prefs::Language>& Prefs::allLanguages() {
    static const QList<Language> languages{
        {"en", "English"},    {"es", "Spanish"},   {"fr", "French"},     {"de", "German"},
        {"it", "Italian"},    {"pt", "Portuguese"}, {"nl", "Dutch"},     {"sv", "Swedish"},
        {"da", "Danish"},     {"no", "Norwegian"}, {"fi", "Finnish"},    {"pl", "Polish"},
        {"cs", "Czech"},      {"ro", "Romanian"},  {"el", "Greek"},      {"tr", "Turkish"},
        {"ru", "Russian"},    {"uk", "Ukrainian"}, {"ar", "Arabic"},     {"he", "Hebrew"},
        {"fa", "Persian"},    {"ur", "Urdu"},      {"hi", "Hindi"},      {"bn", "Bengali"},
        {"ta", "Tamil"},      {"id", "Indonesian"}, {"ms", "Malay"},     {"vi", "Vietnamese"},
        {"th", "Thai"},       {"zh", "Chinese"},   {"ja", "Japanese"},   {"ko", "Korean"},
    };
    return languages;
}

Prefs::Prefs(const QString& filePath, Keychain::Client& keychain, QObject* parent)
    : QObject(parent), filePath_(filePath) {
    const Snapshot defaults;
    // Read only: it is never given a value, so it never writes the file (the file is written whole by write()).
    QSettings d(filePath, QSettings::IniFormat);
    for (const QString& key : d.allKeys()) stored_.insert(key, d.value(key));
    s_.ptt = readShortcut(d.value("ptt"), defaults.ptt);
    s_.handsFree = readShortcut(d.value("handsFree"), defaults.handsFree);
    s_.pasteLast = readShortcut(d.value("pasteLast"), defaults.pasteLast);
    s_.micID = readString(d.value("micID"), defaults.micID);
    s_.languages = readStringList(d.value("languages"));
    s_.cleanup = readEnum<CleanupLevel>(d.value("cleanup")).value_or(defaults.cleanup);
    s_.styles = readStyles(storedStyles(d));
    s_.storage = readEnum<HistoryStorage>(d.value("storage")).value_or(defaults.storage);
    s_.privateMode = readBool(d.value("privateMode"));
    s_.privateTidyAI = readBool(d.value("privateTidyAI"));
    const std::optional<CloudSource> source = readEnum<CloudSource>(d.value("cloudSource"));
    s_.cloudSource = source.value_or(CloudSource::hosted);
    s_.cloudSourceChosen = source.has_value();
    s_.appearance = readEnum<Appearance>(d.value("appearance")).value_or(defaults.appearance);
    s_.onboarded = readBool(d.value("onboarded"));
    if (!source) readCloudSource(keychain);
}

// One keyring read of the cloud source's default. `abandoned` stops a read not yet begun; the settings'
// destructor waits out one that has begun.
struct Prefs::KeyringRead {
    std::mutex mutex;
    std::condition_variable finished;
    bool running = false;
    bool abandoned = false;
};

Prefs::~Prefs() {
    if (!keyringRead_) return;
    std::unique_lock lock(keyringRead_->mutex);
    keyringRead_->abandoned = true;
    keyringRead_->finished.wait(lock, [this] { return !keyringRead_->running; });
}

CloudSource Prefs::cloudSourceOf(const Snapshot& settings, Keychain::Client& keychain) {
    // Without a stored choice, a Groq key in the keyring means the user set up their own accounts. The
    // answer is not written back: it is worked out again at each launch until the user picks.
    if (settings.cloudSourceChosen) return settings.cloudSource;
    return keychain.get("groq") ? CloudSource::own : CloudSource::hosted;
}

void Prefs::readCloudSource(Keychain::Client& keychain) {
    keyringRead_ = std::make_shared<KeyringRead>();
    background::run(
        this,
        [read = keyringRead_, &keychain, unchosen = s_] {
            {
                std::lock_guard lock(read->mutex);
                if (read->abandoned) throw CancellationError();
                read->running = true;
            }
            struct Finish {
                KeyringRead& read;
                ~Finish() {
                    {
                        std::lock_guard lock(read.mutex);
                        read.running = false;
                    }
                    read.finished.notify_all();
                }
            } finish{*read};
            return cloudSourceOf(unchosen, keychain);
        },
        [this](background::Result<CloudSource> result) {
            // A read that failed leaves the default.
            settleCloudSource(result.failed() ? s_.cloudSource : result.get());
        });
}

void Prefs::settleCloudSource(CloudSource source) {
    keyringRead_.reset();
    // A choice the user made meanwhile stands.
    if (!s_.cloudSourceChosen && s_.cloudSource != source) {
        {
            std::lock_guard lock(snapshotLock_);
            s_.cloudSource = source;
        }
        emit cloudSourceChanged();
        emit changed(QStringLiteral("cloudSource"));
    }
    emit keyringAnswered();
}

std::optional<QString> Prefs::writeProblem() const { return writeProblem_; }

QString Prefs::micID() const { return q(s_.micID); }
QStringList Prefs::languages() const { return toQt(s_.languages); }

Prefs::Snapshot Prefs::snapshot() const {
    std::lock_guard lock(snapshotLock_);
    return s_;
}

bool Prefs::write(const char* key, const QVariant& stored) {
    QVariantMap next = stored_;
    // Removes a group of that name too, and an earlier version's value of the key beside its group.
    const QString name = QString::fromLatin1(key);
    next.remove(name);
    for (auto it = next.begin(); it != next.end();) it = it.key().startsWith(name + u'/') ? next.erase(it) : std::next(it);
    // A map becomes a group of one key per entry: kept whole, it would be binary "@Variant(...)".
    if (stored.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) next.insert(name + u'/' + it.key(), it.value());
    } else if (stored.isValid()) {
        next.insert(name, stored);
    }
    try {
        const std::filesystem::path file = filePath_.toStdString();
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        const QByteArray text = iniFile(next);
        writeFileAtomically(file, std::string_view(text.constData(), std::size_t(text.size())));
    } catch (const std::filesystem::filesystem_error& error) {
        const QString sentence = QStringLiteral("Couldn't save that setting: ") + whyNotWritten(error.code(), filePath_) +
                                 QStringLiteral(". Settings keep what was last saved.");
        qWarning("prefs: could not write %s to %s: %s", key, qPrintable(filePath_), error.what());
        // Said once while the writes keep failing; a write that works clears it.
        const bool first = !writeProblem_;
        writeProblem_ = sentence;
        if (first) emit writeFailed(sentence);
        return false;
    }
    stored_ = std::move(next);
    writeProblem_.reset();
    return true;
}

template <class T>
void Prefs::update(T Snapshot::*field, T value, const char* key, void (Prefs::*signal)(), const QVariant& stored) {
    const bool differs = !(s_.*field == value);
    if (!write(key, stored)) {
        // The value stays what the file holds; views that showed the new one show it again.
        emit(this->*signal)();
        return;
    }
    {
        std::lock_guard lock(snapshotLock_);
        s_.*field = std::move(value);
    }
    // Observers of the appearance find it already applied.
    if constexpr (std::is_same_v<T, Appearance>) applyAppearance();
    if (differs) {
        emit(this->*signal)();
        emit changed(QString::fromLatin1(key));
    }
}

void Prefs::setPtt(const Shortcut& v) { update(&Snapshot::ptt, v, "ptt", &Prefs::pttChanged, shortcutValue(v)); }
void Prefs::setHandsFree(const Shortcut& v) {
    update(&Snapshot::handsFree, v, "handsFree", &Prefs::handsFreeChanged, shortcutValue(v));
}
void Prefs::setPasteLast(const Shortcut& v) {
    update(&Snapshot::pasteLast, v, "pasteLast", &Prefs::pasteLastChanged, shortcutValue(v));
}
void Prefs::setMicID(const QString& v) { update(&Snapshot::micID, v.toStdString(), "micID", &Prefs::micIDChanged, v); }
void Prefs::setLanguages(const QStringList& v) {
    update(&Snapshot::languages, toStd(v), "languages", &Prefs::languagesChanged, v);
}
void Prefs::setCleanup(CleanupLevel v) { update(&Snapshot::cleanup, v, "cleanup", &Prefs::cleanupChanged, textOf(v)); }
void Prefs::setStyles(const std::map<AppCategory, Tone>& v) {
    update(&Snapshot::styles, v, "styles", &Prefs::stylesChanged, toVariantMap(v));
}
void Prefs::setStorage(HistoryStorage v) { update(&Snapshot::storage, v, "storage", &Prefs::storageChanged, textOf(v)); }
void Prefs::setPrivateMode(bool v) { update(&Snapshot::privateMode, v, "privateMode", &Prefs::privateModeChanged, v); }
void Prefs::setPrivateTidyAI(bool v) {
    update(&Snapshot::privateTidyAI, v, "privateTidyAI", &Prefs::privateTidyAIChanged, v);
}
void Prefs::setCloudSource(CloudSource v) {
    update(&Snapshot::cloudSource, v, "cloudSource", &Prefs::cloudSourceChanged, textOf(v));
    if (writeProblem_ || s_.cloudSourceChosen) return;
    std::lock_guard lock(snapshotLock_);
    s_.cloudSourceChosen = true;
}
void Prefs::setAppearance(Appearance v) {
    update(&Snapshot::appearance, v, "appearance", &Prefs::appearanceChanged, textOf(v));
}
void Prefs::setOnboarded(bool v) { update(&Snapshot::onboarded, v, "onboarded", &Prefs::onboardedChanged, v); }

Appearance Prefs::appliedAppearance() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app ? readEnum<Appearance>(app->property(appAppearanceProperty)).value_or(Appearance::system)
               : Appearance::system;
}

void Prefs::applyAppearance() const {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (s_.appearance != Appearance::system) app->setProperty(appAppearanceProperty, textOf(s_.appearance));
    else app->setProperty(appAppearanceProperty, QVariant());
}
