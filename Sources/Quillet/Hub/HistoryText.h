#pragma once
// The locale-dependent pieces of the history list: the search's containment test, the day headings and
// the statistics of the Home page.

#include <QDate>
#include <QString>
#include <QTime>
#include <QTimeZone>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct Transcript;

// Case-insensitive, locale-aware containment, as a user expects of a search box: letter case is ignored
// ("ß" finds "SS"), accents are not ("e" does not find "é"). Collation in the default QLocale, compared
// at secondary strength. Build one per query and ask it about many texts.
class HistorySearch {
public:
    explicit HistorySearch(const QString& query);
    ~HistorySearch();
    HistorySearch(const HistorySearch&) = delete;
    HistorySearch& operator=(const HistorySearch&) = delete;

    // Whether `text` contains the query. An empty query is contained in every text; an empty text
    // contains only the empty query.
    bool matches(const QString& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The heading of a day group: "Today", "Yesterday", else the weekday, the day of the month and the
// abbreviated month arranged as the default QLocale arranges them ("Monday, Mar 4" in US English), with no
// year.
QString dayHeading(QDate day, QDate today);

// `text` on one line (line breaks as spaces) cut after `characters` user-perceived characters, with "…",
// for quoting a dictation or a query in a sentence.
QString shortened(const QString& text, int characters);

// A row's time of day: hours and minutes as the default QLocale's clock shows them ("2:36 PM" in US
// English, "14:36" in German and in the C locale).
QString timeOfDay(QTime time);

// The three statistics over the transcripts whose status is "ok" (the newest first, as the store lists
// them).
struct HomeStats {
    int64_t words = 0;            // every ok transcript's word count
    std::optional<int64_t> wpm;   // over the newest 100 ok transcripts that have a duration; none without
    int64_t today = 0;            // ok transcripts created on `today` in `zone`
};
HomeStats homeStats(const std::vector<Transcript>& transcripts, QDate today, const QTimeZone& zone);

// The calendar day of a stored time in `zone`.
QDate dayOf(const Transcript& transcript, const QTimeZone& zone);
