// Reading a large outbox at launch, paired with a floor that does the work any
// reading needs: the same file read and parsed with the same parser (simdjson's
// on-demand one) into a plain list of its changes (kind, ids, file name, year,
// account); and with a peer that does so with QJsonDocument. The three take
// turns, each round in another order; prints the median time of the program
// and the medians of the paired ratios.
//
//   build/bench/sync/bench_outbox_load [--rounds N] [--entries N]
//
// Defaults: 11 rounds, 100,000 entries. The file is written by the outbox
// itself: uploads of cards with their file names (most of them) and deletions
// across 200 years, and year changes, each made under an account.
#include "Log.h"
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
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <simdjson.h>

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

QList<PlainChange> readWithQtJson(const QString &path)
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

QList<PlainChange> readWithSimdjson(const QString &path)
{
    namespace od = simdjson::ondemand;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    QByteArray bytes(qsizetype(size) + qsizetype(simdjson::SIMDJSON_PADDING), Qt::Uninitialized);
    std::memset(bytes.data() + size, 0, simdjson::SIMDJSON_PADDING);
    if (file.read(bytes.data(), size) != size)
        return {};
    od::parser parser;
    od::document document;
    od::array changes;
    if (parser.iterate(bytes.constData(), size_t(size), size_t(bytes.size())).get(document)
        || document["changes"].get_array().get(changes))
        return {};
    QList<PlainChange> list;
    for (auto item : changes) {
        od::object object;
        if (item.get_object().get(object))
            return {};
        PlainChange change;
        for (auto part : object) {
            od::field field;
            std::string_view name, text;
            if (std::move(part).get(field) || field.unescaped_key().get(name))
                return {};
            if (name == "year") {
                double year = 0;
                if (field.value().get_double().get(year))
                    return {};
                change.year = int(year);
                continue;
            }
            if (field.value().get_string().get(text))
                return {};
            const QLatin1StringView latin1(text.data(), qsizetype(text.size()));
            if (name == "kind")
                change.kind = QString::fromUtf8(text.data(), qsizetype(text.size()));
            else if (name == "timeline_id")
                change.timelineId = QUuid::fromString(latin1);
            else if (name == "card_id")
                change.cardId = QUuid::fromString(latin1);
            else if (name == "file")
                change.fileName = QString::fromUtf8(text.data(), qsizetype(text.size()));
            else if (name == "account")
                change.account = QUuid::fromString(latin1);
        }
        list.append(std::move(change));
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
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
        outbox.setChangeAccount(account);
        QList<SyncOutbox::Entry> entries;
        entries.reserve(count);
        for (int i = 0; i < count; ++i) {
            SyncOutbox::Entry entry;
            entry.timelineId = years[i % years.size()];
            if (i % 50 == 49) {
                entry.kind = SyncOutbox::Kind::yearChange;
                entry.timelineId = QUuid::createUuid(); // a year of its own
                entry.year = 2000 + i % 30;
            } else {
                entry.kind = i % 10 == 9 ? SyncOutbox::Kind::deletion : SyncOutbox::Kind::upload;
                entry.cardId = QUuid::createUuid();
                if (entry.kind == SyncOutbox::Kind::upload)
                    entry.fileName = QStringLiteral("2024_%1.week").arg(1 + i % 52);
            }
            entries.append(std::move(entry));
        }
        outbox.recordNow(std::move(entries));
    } // written whole when the outbox goes
    const qint64 fileSize = QFileInfo(path).size();
    // No change replaces another: the file holds them all.
    const int expected = count;

    // The program, the floor and the QJsonDocument peer, each round in another order.
    QList<double> programMs, floorRatios, peerRatios;
    for (int round = 0; round < rounds; ++round) {
        std::array<double, 3> ms{};
        for (int step = 0; step < 3; ++step) {
            const int which = (step + round) % 3;
            QElapsedTimer timer;
            qsizetype read = 0;
            timer.start();
            if (which == 0) {
                auto outbox = std::make_unique<SyncOutbox>(path);
                ms[0] = double(timer.nsecsElapsed()) / 1e6;
                read = outbox->entries().size();
            } else {
                const QList<PlainChange> plain = which == 1 ? readWithSimdjson(path) : readWithQtJson(path);
                ms[size_t(which)] = double(timer.nsecsElapsed()) / 1e6;
                read = plain.size();
            }
            if (read != expected) {
                std::fprintf(stderr, "bench: %s read %lld entries, not %d\n",
                             which == 0       ? "the outbox"
                                 : which == 1 ? "the floor"
                                              : "the peer",
                             qlonglong(read), expected);
                return 1;
            }
        }
        programMs.append(ms[0]);
        floorRatios.append(ms[0] / ms[1]);
        peerRatios.append(ms[0] / ms[2]);
        std::fprintf(stderr, "round %d: outbox %.1f ms, floor %.1f ms, QJsonDocument %.1f ms\n", round + 1, ms[0],
                     ms[1], ms[2]);
    }

    const double time = median(programMs);
    const double ratio = median(floorRatios);
    std::printf("RESULT\toutbox load, %d entries\t%.0f ms\t<500 ms\tmedian time to read a %.1f MB outbox at launch "
                "(the first read in the process: %.0f ms)\n",
                expected, time, double(fileSize) / 1e6, programMs.first());
    std::printf("RESULT\toutbox load against its floor\t%.2fx\t<=1.5x\tvs the same file read with the same parser "
                "into a plain list\n",
                ratio);
    std::printf("RESULT\toutbox load against QJsonDocument\t%.2fx\t<=1x\tvs the same file read with QJsonDocument "
                "into a plain list\n",
                median(peerRatios));
    std::fflush(stdout);
    return time < 500 && ratio <= 1.5 && median(peerRatios) <= 1 ? 0 : 1;
}
