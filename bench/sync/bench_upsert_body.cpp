// From a card with a 3 MB picture to the body of its upsert request, as
// SupabaseManager::syncCard goes: the row made from the card, then the body in
// parts (SyncCard::upsertBodyParts, the picture a part of its own that shares
// the card's bytes) handed over as a RequestBody. Compared in the same run with
// a peer, the whole body made as one JSON document (QJsonDocument of the row,
// with null for an absent notes or picture, compact), and with a floor, the row
// and one copy of the body's bytes into fresh memory (what any body made as one
// array costs at least).
//
//   bench_upsert_body [--rounds 51] [--picture-mb 3]
//
// No backend: nothing is sent. Each round runs the three in turn (the order
// reversed every other round); each gives two paired ratios, program / peer and
// program / floor, and the figures are their medians, with the program's median
// time. What a side made is held until its time is read, then let go. Large
// blocks come from and go back to the system, with the program's threshold, so
// that every array is fresh memory. Each measure is printed on standard output as
//   RESULT<TAB>name<TAB>figure<TAB>goal<TAB>what it compares

#include "BackendHttp.h"
#include "CardFileContent.h"
#include "SyncCard.h"
#include "WeekCalendar.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <malloc.h>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The card's row, made as syncCard makes it.
SyncCard rowOf(const CardFileContent &card, const WeekCalendar &calendar, const QUuid &timelineId, const QUuid &user)
{
    SyncCard row;
    row.id = card.id;
    row.timelineId = timelineId;
    row.week = calendar.weekOfYear(card.timestamp);
    row.year = calendar.year(card.timestamp);
    row.timestamp = card.timestamp;
    row.notes = card.notes;
    row.imageData = card.imageData;
    row.lastModifiedBy = user;
    row.lastModified = QDateTime::currentDateTimeUtc();
    return row;
}

// The whole body as one JSON document, as it was made before it went in parts.
QByteArray jsonDocumentBody(const SyncCard &row)
{
    QJsonObject object = row.toJson();
    if (!row.notes)
        object.insert(QStringLiteral("notes"), QJsonValue::Null);
    if (!row.imageData)
        object.insert(QStringLiteral("image_data"), QJsonValue::Null);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void result(const QByteArray &name, const QByteArray &figure, const char *what)
{
    std::printf("RESULT\t%s\t%s\tnone set\t%s\n", name.constData(), figure.constData(), what);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // As the program does (CardPictureCache::keepLargeBuffersMapped).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    QCoreApplication app(argc, argv);
    int rounds = 51;
    double pictureMb = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--picture-mb") && i + 1 < args.size())
            pictureMb = args[++i].toDouble();
    }
    if (rounds < 1 || pictureMb <= 0) {
        std::fprintf(stderr, "usage: bench_upsert_body [--rounds N] [--picture-mb MB]\n");
        return 2;
    }

    const WeekCalendar calendar("en_US", QTimeZone("UTC"));
    const QUuid timelineId = QUuid::createUuid();
    const QUuid user = QUuid::createUuid();
    CardFileContent card;
    card.id = QUuid::createUuid();
    card.timestamp = QDateTime(QDate(2024, 3, 6), QTime(12, 0), Qt::UTC);
    card.notes = QStringLiteral("A walk by the sea, cake at grandmother's.");
    QByteArray picture(qsizetype(pictureMb * 1024 * 1024) & ~qsizetype(3), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(picture.data()), picture.size() / 4);
    card.imageData = picture.toBase64();
    picture.clear();

    const auto program = [&] { return RequestBody(rowOf(card, calendar, timelineId, user).upsertBodyParts()); };
    const auto peer = [&] { return RequestBody(jsonDocumentBody(rowOf(card, calendar, timelineId, user))); };
    const auto floor = [&] {
        const SyncCard row = rowOf(card, calendar, timelineId, user);
        const QList<QByteArray> parts = row.upsertBodyParts();
        qsizetype size = 0;
        for (const QByteArray &part : parts)
            size += part.size();
        QByteArray whole(size, Qt::Uninitialized);
        for (qsizetype at = 0; const QByteArray &part : parts) {
            std::memcpy(whole.data() + at, part.constData(), size_t(part.size()));
            at += part.size();
        }
        return RequestBody(std::move(whole));
    };

    // The program's body and the peer's hold the same JSON (but for the time each was made).
    const auto parsed = [](const RequestBody &body) {
        QJsonObject object = QJsonDocument::fromJson(body.parts.join()).object();
        object.remove(QStringLiteral("last_modified"));
        return object;
    };
    const QJsonObject ours = parsed(program());
    if (ours.isEmpty() || ours != parsed(peer())) {
        std::fprintf(stderr, "bench: the program's body is not the row's JSON\n");
        return 2;
    }

    const auto timed = [](auto side) {
        QElapsedTimer clock;
        clock.start();
        const RequestBody held = side(); // let go once the time is read
        return clock.nsecsElapsed() / 1e6;
    };
    QList<double> programMs, peerMs, floorMs, peerRatios, floorRatios;
    for (int round = 0; round < rounds; ++round) {
        double a, b, c;
        if (round % 2 == 0) {
            a = timed(program);
            b = timed(peer);
            c = timed(floor);
        } else {
            c = timed(floor);
            b = timed(peer);
            a = timed(program);
        }
        programMs.append(a);
        peerMs.append(b);
        floorMs.append(c);
        peerRatios.append(a / b);
        floorRatios.append(a / c);
    }
    std::fprintf(stderr,
                 "%.1f MB picture (%.1f MB of base64), %d rounds: the program's body in parts median %.3f ms, "
                 "one JSON document %.2f ms, one copy into fresh memory %.2f ms; paired ratios: %.4fx the document, "
                 "%.4fx the copy\n",
                 pictureMb, card.imageData->size() / 1048576.0, rounds, median(programMs), median(peerMs),
                 median(floorMs), median(peerRatios), median(floorRatios));
    const QByteArray name = "upsert body from a " + QByteArray::number(pictureMb) + " MB card";
    result(name, QByteArray::number(median(programMs), 'f', 3) + " ms",
           "the row and SyncCard::upsertBodyParts as a RequestBody, median time");
    result(name + " vs one JSON document", QByteArray::number(median(peerRatios), 'f', 4) + "x",
           "the row and upsertBodyParts / the row as one QJsonDocument, compact, paired");
    result(name + " vs one copy", QByteArray::number(median(floorRatios), 'f', 4) + "x",
           "the row and upsertBodyParts / the row and one copy of the body into fresh memory, paired");
    return 0;
}
