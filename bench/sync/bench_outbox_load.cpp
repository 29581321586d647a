// Reading a large outbox at launch, paired with a floor that does the work any
// reading needs: the same file read and parsed with QJsonDocument into a plain
// list of its changes (kind, ids, file name, year, account). Program and floor
// alternate; prints the median time of the program and the median of the
// paired ratios.
//
//   build/bench/sync/bench_outbox_load [--rounds N] [--entries N]
//
// Defaults: 11 rounds, 100,000 entries. The file is written by the outbox
// itself: uploads of cards with their file names (most of them) and deletions
// across 200 years, and year changes, each made under an account.
#include "SyncOutbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the floor keeps of each change.
struct PlainChange
{
    QString kind;
    QUuid timelineId;
    QUuid cardId;
    QString fileName;
    int year = 0;
    QUuid account;
};

QList<PlainChange> readPlain(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonArray changes = document.object().value(QStringLiteral("changes")).toArray();
    QList<PlainChange> list;
    list.reserve(changes.size());
    for (const QJsonValue &value : changes) {
        const QJsonObject object = value.toObject();
        list.append({object.value(QStringLiteral("kind")).toString(),
                     QUuid::fromString(object.value(QStringLiteral("timeline_id")).toString()),
                     QUuid::fromString(object.value(QStringLiteral("card_id")).toString()),
                     object.value(QStringLiteral("file")).toString(), object.value(QStringLiteral("year")).toInt(),
                     QUuid::fromString(object.value(QStringLiteral("account")).toString())});
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 11;
    int count = 100000;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--entries"))
            count = args[i + 1].toInt();
    }
    if (rounds < 1 || count < 1) {
        std::fprintf(stderr, "usage: bench_outbox_load [--rounds N] [--entries N]\n");
        return 2;
    }

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/sync-outbox.json");
    {
        QList<QUuid> years;
        for (int i = 0; i < 200; ++i)
            years.append(QUuid::createUuid());
        const QUuid account = QUuid::createUuid();
        SyncOutbox outbox(path);
        for (int i = 0; i < count; ++i) {
            const QUuid &year = years[i % years.size()];
            if (i % 50 == 49)
                outbox.recordYearChange(QUuid::createUuid(), 2000 + i % 30, account); // a year of its own
            else if (i % 10 == 9)
                outbox.recordDeletion(year, QUuid::createUuid(), account);
            else
                outbox.recordUpload(year, QUuid::createUuid(), QStringLiteral("2024_%1.week").arg(1 + i % 52), account);
        }
    } // written whole when the outbox goes
    const qint64 fileSize = QFileInfo(path).size();
    // No change replaces another: the file holds them all.
    const int expected = count;

    QList<double> programMs, ratios;
    for (int round = 0; round < rounds; ++round) {
        double program = 0, floor = 0;
        for (int step = 0; step < 2; ++step) {
            const bool programFirst = round % 2 == 0;
            QElapsedTimer timer;
            if ((step == 0) == programFirst) {
                timer.start();
                auto outbox = std::make_unique<SyncOutbox>(path);
                program = double(timer.nsecsElapsed()) / 1e6;
                if (outbox->entries().size() != expected) {
                    std::fprintf(stderr, "bench: the outbox read %lld entries, not %d\n",
                                 qlonglong(outbox->entries().size()), expected);
                    return 1;
                }
            } else {
                timer.start();
                const QList<PlainChange> plain = readPlain(path);
                floor = double(timer.nsecsElapsed()) / 1e6;
                if (plain.size() != expected) {
                    std::fprintf(stderr, "bench: the floor read %lld entries\n", qlonglong(plain.size()));
                    return 1;
                }
            }
        }
        programMs.append(program);
        ratios.append(program / floor);
        std::fprintf(stderr, "round %d: outbox %.1f ms, floor %.1f ms, ratio %.2f\n", round + 1, program, floor,
                     program / floor);
    }

    const double time = median(programMs);
    const double ratio = median(ratios);
    std::printf("RESULT\toutbox load, %d entries\t%.0f ms\t<500 ms\tmedian time to read a %.1f MB outbox at launch\n",
                expected, time, double(fileSize) / 1e6);
    std::printf("RESULT\toutbox load against its floor\t%.2fx\t<=1.5x\tvs reading and parsing the same file with "
                "QJsonDocument into a plain list\n",
                ratio);
    std::fflush(stdout);
    return time < 500 && ratio <= 1.5 ? 0 : 1;
}
