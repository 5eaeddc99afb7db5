#include "Quillet/Prefs/Prefs.h"

#include <atomic>
#include <cstdlib>
#include <type_traits>

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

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
    : QObject(parent), settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {
    const Snapshot defaults;
    auto& d = *settings_;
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
    // Without a stored choice, a Groq key in the keyring means the user set up their own accounts. The
    // answer is not written back: it is worked out again at each launch until the user picks.
    const std::optional<CloudSource> source = readEnum<CloudSource>(d.value("cloudSource"));
    s_.cloudSource = source                  ? *source
                     : keychain.get("groq")  ? CloudSource::own
                                             : CloudSource::hosted;
    s_.appearance = readEnum<Appearance>(d.value("appearance")).value_or(defaults.appearance);
    s_.onboarded = readBool(d.value("onboarded"));
}

Prefs::~Prefs() = default;

QString Prefs::micID() const { return q(s_.micID); }
QStringList Prefs::languages() const { return toQt(s_.languages); }

Prefs::Snapshot Prefs::snapshot() const {
    std::lock_guard lock(snapshotLock_);
    return s_;
}

void Prefs::write(const char* key, const QVariant& stored) {
    // Removes a group of that name too, and an earlier version's value of the key beside its group.
    settings_->remove(key);
    // A map becomes a group of one key per entry: QSettings would keep it as binary "@Variant(...)".
    if (stored.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            settings_->setValue(QString::fromLatin1(key) + u'/' + it.key(), it.value());
    } else if (stored.isValid()) {
        settings_->setValue(key, stored);
    }
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        qWarning("prefs: could not write %s to %s", key, qPrintable(settings_->fileName()));
    }
}

template <class T>
void Prefs::update(T Snapshot::*field, T value, const char* key, void (Prefs::*signal)(), const QVariant& stored) {
    const bool differs = !(s_.*field == value);
    {
        std::lock_guard lock(snapshotLock_);
        s_.*field = std::move(value);
    }
    write(key, stored);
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
}
void Prefs::setAppearance(Appearance v) {
    update(&Snapshot::appearance, v, "appearance", &Prefs::appearanceChanged, textOf(v));
}
void Prefs::setOnboarded(bool v) { update(&Snapshot::onboarded, v, "onboarded", &Prefs::onboardedChanged, v); }

void Prefs::applyAppearance() const {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (s_.appearance != Appearance::system) app->setProperty(appAppearanceProperty, textOf(s_.appearance));
    else app->setProperty(appAppearanceProperty, QVariant());
}
