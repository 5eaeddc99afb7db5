#include "Quillet/Hub/HistoryText.h"

#include "Base/UnicodeText.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <map>

#include <unicode/coll.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/timezone.h>

#include "Quillet/Store/Store.h"

namespace {

icu::UnicodeString utf16(const QString& s) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

icu::Locale defaultLocale() { return icu::Locale(QLocale().name().toUtf8().constData()); }

int64_t msecs(const Transcript& t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.createdAt.time_since_epoch()).count();
}

}  // namespace

struct HistorySearch::Impl {
    QString query;
    std::unique_ptr<icu::RuleBasedCollator> collator;
    std::unique_ptr<icu::StringSearch> search;
    bool broken = false;  // ICU refused: fall back to Qt's case folding
};

HistorySearch::HistorySearch(const QString& query) : impl_(std::make_unique<Impl>()) {
    impl_->query = query;
    if (query.isEmpty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(defaultLocale(), status));
    auto* rules = dynamic_cast<icu::RuleBasedCollator*>(collator.get());
    if (U_FAILURE(status) || !rules) {
        impl_->broken = true;
        return;
    }
    collator.release();
    impl_->collator.reset(rules);
    impl_->collator->setStrength(icu::Collator::SECONDARY);
    // The search needs some text to start with; each match() replaces it.
    // Full case folding first: the collator alone does not find "SS" for "ß".
    icu::UnicodeString pattern = utf16(query);
    pattern.foldCase();
    impl_->search = std::make_unique<icu::StringSearch>(pattern, icu::UnicodeString(u" "), impl_->collator.get(),
                                                        nullptr, status);
    if (U_FAILURE(status)) impl_->broken = true;
}

HistorySearch::~HistorySearch() = default;

bool HistorySearch::matches(const QString& text) {
    if (impl_->query.isEmpty()) return true;
    if (text.isEmpty()) return false;
    if (impl_->broken) return text.contains(impl_->query, Qt::CaseInsensitive);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString target = utf16(text);
    target.foldCase();
    impl_->search->setText(target, status);
    if (U_FAILURE(status)) return text.contains(impl_->query, Qt::CaseInsensitive);
    const int32_t at = impl_->search->first(status);
    return U_SUCCESS(status) && at != USEARCH_DONE;
}

namespace {

// A formatter for an ICU skeleton in the default QLocale's arrangement, in UTC. Building the pattern is slow
// (locale data): one formatter per skeleton and locale, main thread only. Null when ICU refuses.
icu::SimpleDateFormat* formatterFor(const char16_t* skeleton) {
    static std::map<std::pair<std::u16string, QString>, std::unique_ptr<icu::SimpleDateFormat>> formats;
    auto& format = formats[{skeleton, QLocale().name()}];
    if (!format) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale = defaultLocale();
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) return nullptr;
        const icu::UnicodeString pattern = generator->getBestPattern(skeleton, status);
        if (U_FAILURE(status) || pattern.isEmpty()) return nullptr;
        format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status)) {
            format.reset();
            return nullptr;
        }
        format->setTimeZone(*icu::TimeZone::getGMT());
    }
    return format.get();
}

QString formatted(icu::SimpleDateFormat& format, const QDateTime& utc) {
    icu::UnicodeString out;
    format.format(double(utc.toMSecsSinceEpoch()), out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

}  // namespace

QString dayHeading(QDate day, QDate today) {
    if (day == today) return QObject::tr("Today");
    if (day == today.addDays(-1)) return QObject::tr("Yesterday");
    icu::SimpleDateFormat* format = formatterFor(u"EEEEdMMM");
    if (!format) return QLocale().toString(day, QStringLiteral("dddd, MMM d"));
    // The day at noon UTC, formatted in UTC: the calendar day itself, whatever the zone.
    return formatted(*format, QDateTime(day, QTime(12, 0), QTimeZone::utc()));
}

QString timeOfDay(QTime time) {
    // Hours and minutes in the locale's own clock ("2:36 PM", "14:36"); never the seconds that Qt's short
    // format gives in the C locale.
    icu::SimpleDateFormat* format = formatterFor(u"jmm");
    if (!format) return time.toString(QStringLiteral("HH:mm"));
    return formatted(*format, QDateTime(QDate(2000, 1, 1), time, QTimeZone::utc()));
}

QDate dayOf(const Transcript& transcript, const QTimeZone& zone) {
    return QDateTime::fromMSecsSinceEpoch(msecs(transcript), zone).date();
}

HomeStats homeStats(const std::vector<Transcript>& transcripts, QDate today, const QTimeZone& zone) {
    HomeStats stats;
    int recent = 0;  // ok transcripts looked at for words a minute
    int64_t words = 0, duration = 0;
    for (const Transcript& t : transcripts) {
        if (t.status != TranscriptStatus::ok) continue;
        stats.words += t.wordCount;
        if (dayOf(t, zone) == today) ++stats.today;
        if (recent++ < 100 && t.durationMs > 0) {
            words += t.wordCount;
            duration += t.durationMs;
        }
    }
    if (duration > 0) stats.wpm = words * 60000 / duration;
    return stats;
}

QString shortened(const QString& text, int characters) {
    // Only the start is gone through, so a long text (a 4,000-character snippet) costs what a short one
    // does: far more units than any real character takes.
    qsizetype looked = std::min<qsizetype>(text.size(), qsizetype(characters) * 32 + 32);
    if (looked < text.size() && text[looked - 1].isHighSurrogate()) --looked;
    const QString line = text.left(looked).replace(u'\n', u' ');
    const icu::UnicodeString u(false, reinterpret_cast<const UChar*>(line.utf16()), int32_t(line.size()));
    int n = 0;
    int32_t end = 0;
    text::forEachGrapheme(u, [&](int32_t, int32_t to) {
        if (n++ < characters) end = to;
    });
    if (n > characters) return line.left(end).trimmed() + QChar(0x2026);
    return looked < text.size() ? line.trimmed() + QChar(0x2026) : line;
}
