/*
 * Turns one card into week-file JSON and back, and names, dates and stores such files. serialize
 * builds the JSON object from a card's content, and write hands those bytes to a save file. read
 * checks the path and size, loads the bytes and passes them to parse, which rebuilds a Record or
 * reports the first problem it finds. The naming and date helpers take their week numbers from the
 * WeekCalendar they are given and keep no state of their own.
 */
#include "WeekFile.h"

#include "CardPicture.h"
#include "StoreCoding.h"
#include "WeekCalendar.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

// The timestamp key is always written, as an empty string when it cannot be formatted, and notes
// are written as an empty string when absent.
QByteArray WeekFile::serialize(const CardFileContent &card)
{
    QJsonObject object;
    const std::optional<QByteArray> timestamp = StoreCoding::formatInternetDateTime(card.timestamp);
    object.insert(QStringLiteral("timestamp"), QString::fromLatin1(timestamp.value_or(QByteArray())));
    object.insert(QStringLiteral("notes"), card.notes.value_or(QString()));
    // The picture text goes in as Latin-1 only when present and non-empty, so a card with empty
    // picture text gets a file without "imageData".
    if (card.imageData && !card.imageData->isEmpty())
        object.insert(QStringLiteral("imageData"), QString::fromLatin1(*card.imageData));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Checks run in order: JSON syntax, then an object at the top, then the timestamp. The first
// failure ends the parse with record left empty, so a record is set only when failure stays None.
WeekFile::ReadResult WeekFile::parse(const QByteArray &bytes)
{
    ReadResult result;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A syntax error is reported as Unreadable, carrying the parser's message and the byte offset
    // where it stopped; empty input ends here too.
    if (error.error != QJsonParseError::NoError) {
        result.failure = Failure::Unreadable;
        result.errorText = QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset);
        return result;
    }
    if (!document.isObject()) {
        result.failure = Failure::NotAnObject;
        return result;
    }
    const QJsonObject object = document.object();
    const QJsonValue timestampValue = object.value(QStringLiteral("timestamp"));
    std::optional<QDateTime> timestamp;
    // A timestamp that is not a string leaves timestamp empty and is refused the same way as one
    // that does not parse.
    if (timestampValue.isString())
        timestamp = StoreCoding::parseInternetDateTime(timestampValue.toString().toStdString());
    if (!timestamp) {
        result.failure = Failure::BadTimestamp;
        return result;
    }

    Record record;
    record.timestamp = *timestamp;
    const QJsonValue notes = object.value(QStringLiteral("notes"));
    if (notes.isString())
        record.notes = notes.toString();
    // A non-string "imageData" leaves imageBytes absent; otherwise whatever
    // CardPicture::decodeBase64 returns for the Latin-1 text is stored as it is.
    const QJsonValue image = object.value(QStringLiteral("imageData"));
    if (image.isString())
        record.imageBytes = CardPicture::decodeBase64(image.toString().toLatin1());
    result.record = std::move(record);
    return result;
}

// Every failure found here is reported as Unreadable with a text for the log; the bytes are parsed
// only after the file passes every check.
WeekFile::ReadResult WeekFile::read(const QString &path)
{
    ReadResult result;
    result.failure = Failure::Unreadable;
    const QFileInfo info(path);
    if (!info.isFile()) {
        result.errorText = info.exists() ? QStringLiteral("not a regular file") : QStringLiteral("no such file");
        return result;
    }
    // The size on disk is checked first, so an oversized file is refused without being read; with
    // the 96 MB limit the text reads "the file is larger than 96 MB".
    if (info.size() > maximumFileBytes) {
        result.errorText = QStringLiteral("the file is larger than %1 MB").arg(maximumFileBytes / (1024 * 1024));
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.errorText = file.errorString();
        return result;
    }
    // Reading one byte past the limit catches a file that grew after the size check: such a file
    // yields maximumFileBytes + 1 bytes and is refused below.
    const QByteArray bytes = file.read(maximumFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        result.errorText = file.errorString();
        return result;
    }
    if (bytes.size() > maximumFileBytes) {
        result.errorText = QStringLiteral("the file is larger than %1 MB").arg(maximumFileBytes / (1024 * 1024));
        return result;
    }
    return parse(bytes);
}

// QSaveFile writes to a temporary file and replaces path only on commit, so a short write or a
// failed commit leaves any earlier file in place. errorText may be null.
bool WeekFile::write(const QString &path, const CardFileContent &card, QString *errorText)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    const QByteArray bytes = serialize(card);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (errorText)
            *errorText = file.errorString();
        // Discards the temporary copy; the error text was already taken before this call.
        file.cancelWriting();
        return false;
    }
    return true;
}

QString WeekFile::defaultFileName(const QDateTime &timestamp, const WeekCalendar &calendar)
{
    const WeekCalendar::Components c = calendar.components(timestamp);
    // Uses the calendar year and an unpadded week: year 2025, week 7 gives "2025_7.week".
    return QStringLiteral("%1_%2%3").arg(c.year).arg(c.weekOfYear).arg(QLatin1String(suffix));
}

QString WeekFile::archiveEntryName(int year, const QDateTime &timestamp, const WeekCalendar &calendar)
{
    // Uses the year passed in, not the timestamp's own, and pads the week to two digits: year
    // 2026, week 5 gives "2026_week_05.week".
    return QStringLiteral("%1_week_%2%3")
        .arg(year)
        .arg(calendar.weekOfYear(timestamp), 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(suffix));
}

std::optional<QDateTime> WeekFile::moveIntoYear(const QDateTime &timestamp, int year, const WeekCalendar &calendar)
{
    const WeekCalendar::Components c = calendar.components(timestamp);
    // Keeps the week of year and the weekday but drops the time of day; a date the calendar cannot
    // form comes back as nothing.
    return calendar.date(year, c.weekOfYear, c.weekday, 0, 0, 0);
}
