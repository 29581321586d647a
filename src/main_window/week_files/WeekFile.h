#pragma once

#include "CardFileContent.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

class WeekCalendar;

// A single week as it travels between years, computers and people: a JSON object
// with "timestamp" (internet date-time, UTC, whole seconds), "notes" (always
// present, empty when the card has none) and "imageData" (the card's picture text,
// only when it has one). No id: every import makes a new card. The entries of a
// year archive are the same record.
class WeekFile
{
public:
    static constexpr const char *suffix = ".week";
    // Larger files are refused unread (a week holds one picture).
    static constexpr qint64 maximumFileBytes = 96LL * 1024 * 1024;

    struct Record
    {
        QDateTime timestamp;
        std::optional<QString> notes;         // absent, or not a string: no notes
        std::optional<QByteArray> imageBytes; // decoded picture bytes; absent or undecodable: none
    };

    enum class Failure {
        None,
        Unreadable,   // the file cannot be read
        TooLarge,     // larger than maximumFileBytes; refused unread
        NotJson,      // not JSON at all (an empty file too)
        NotAnObject,  // JSON, but not an object at the top
        BadTimestamp, // "timestamp" missing, not a string or not an internet date-time
    };

    struct ReadResult
    {
        std::optional<Record> record;
        Failure failure = Failure::None;
        QString errorText; // for Unreadable, TooLarge and NotJson: what went wrong
    };

    static QByteArray serialize(const CardFileContent &card);
    static ReadResult parse(const QByteArray &bytes);
    static ReadResult read(const QString &path);
    // Writes the record of the card whole (replacing the destination only once
    // everything is written); false with a description on failure.
    static bool write(const QString &path, const CardFileContent &card, QString *errorText);

    // "2025_7.week": calendar year, "_", week of year, no padding.
    static QString defaultFileName(const QDateTime &timestamp, const WeekCalendar &calendar);
    // "2026_week_05.week": the archive's name for a card of the year.
    static QString archiveEntryName(int year, const QDateTime &timestamp, const WeekCalendar &calendar);
    // The same week and weekday in the week-based year, at 00:00; nothing when the
    // calendar cannot form that date.
    static std::optional<QDateTime> moveIntoYear(const QDateTime &timestamp, int year, const WeekCalendar &calendar);
};
