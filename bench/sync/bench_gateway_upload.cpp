// Uploading a year of cards with large pictures through the gateway, against curl
// sending the same rows, and the gateway's network threads, one against several.
//
//   scripts/with-local-backend build/bench/sync/bench_gateway_upload [rounds=5] [--cards 52] [--picture-mb 3]
//
// upload: each round (a) upserts the year's cards one after another with
// SupabaseManager::syncCard, as the upload queue does, and (b) runs one curl that
// sends the same upsert bodies, kept in memory (/dev/shm), with the same headers
// over one connection; the order alternates. Both write the same rows, so the
// backend's work is the same.
// threads: a gateway with one network thread and one with BackendHttp's default
// fetch three years side by side (as a pull does), alternating which goes first.
// An upload is not compared so: it sends one request at a time, and each goes to
// the first of the least busy threads, so one thread or several do the same work.
// Prints every round and one RESULT line per measure: the median of the paired ratios.

#include "AuthSession.h"
#include "GatewayBench.h"
#include "BackendHttp.h"
#include "CardFileContent.h"
#include "FileTimeline.h"
#include "Log.h"
#include "MemorySecretStore.h"
#include "SupabaseError.h"
#include "SupabaseManager.h"
#include "SyncCard.h"
#include "WeekCalendar.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace GatewayBench;

FILE *out = stderr;

struct Peer
{
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<SupabaseManager> gateway;
    QByteArray token;
    QUuid userId;
};

std::unique_ptr<Peer> signedIn(const QString &url, const QString &anonKey, int threads, const QString &email = {})
{
    auto peer = std::make_unique<Peer>();
    SupabaseManager::Options options;
    options.configuration = BackendConfiguration::fromValues(url, anonKey);
    options.secretStore = peer->secrets;
    options.restoreSession = false;
    options.networkThreads = threads;
    peer->gateway = std::make_unique<SupabaseManager>(options);
    const QString password = QStringLiteral("bench password 42");
    if (email.isEmpty()) {
        const QString address =
            QStringLiteral("bench-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128));
        if (await(peer->gateway->signUp(address, password)) != SignUpResult::signedIn)
            die(QStringLiteral("sign-up did not sign in"));
    } else {
        await(peer->gateway->signIn(email, password));
    }
    const auto session = AuthSession::fromStoredJson(peer->secrets->items.value(peer->gateway->sessionKey()));
    if (!session)
        die(QStringLiteral("no session was stored"));
    peer->token = session->accessToken;
    peer->userId = session->user.id;
    return peer;
}

QList<CardFileContent> yearOfCards(int count, double pictureMb)
{
    QList<CardFileContent> cards;
    for (int i = 0; i < count; ++i) {
        CardFileContent card;
        card.id = QUuid::createUuid();
        card.timestamp = QDateTime(QDate(2024, 1, 1).addDays(7 * i), QTime(12, 0), Qt::UTC);
        card.notes = QStringLiteral("Week %1: a walk by the sea, cake at grandmother's.").arg(i + 1);
        card.imageData = randomPicture(qsizetype(pictureMb * 1024 * 1024));
        cards.append(card);
    }
    return cards;
}

double uploadWithGateway(SupabaseManager &gateway, const QList<CardFileContent> &cards, const QUuid &year)
{
    QElapsedTimer clock;
    clock.start();
    for (const CardFileContent &card : cards)
        await(gateway.syncCard(card, year));
    return clock.nsecsElapsed() / 1e6;
}

// The upsert bodies the gateway sends for these cards, one file each on /dev/shm.
QStringList writeBodies(const QList<CardFileContent> &cards, const QUuid &year, const QUuid &user)
{
    const auto calendar = WeekCalendar::system();
    QStringList files;
    for (const CardFileContent &card : cards) {
        SyncCard row;
        row.id = card.id;
        row.timelineId = year;
        row.week = calendar->weekOfYear(card.timestamp);
        row.year = calendar->year(card.timestamp);
        row.timestamp = card.timestamp;
        row.notes = card.notes;
        row.imageData = card.imageData;
        row.lastModifiedBy = user;
        row.lastModified = QDateTime::currentDateTimeUtc();
        const QString name = QStringLiteral("/dev/shm/plenwick-bench-upload-%1-%2")
                                 .arg(QString::number(QCoreApplication::applicationPid()),
                                      QString::number(files.size()));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(row.upsertBodyParts().join()) < 0)
            die(QStringLiteral("could not write ") + name);
        files << name;
    }
    return files;
}

// One curl, every body over one connection, headers as the gateway's. curl reads
// its configuration from standard input, so the token never shows in the process
// list. "Expect:" keeps curl from waiting for a 100 Continue the gateway does not ask for.
double uploadWithCurl(const QString &url, const QString &anonKey, const QByteArray &token, const QStringList &bodies)
{
    QByteArray config;
    for (const QString &body : bodies) {
        if (!config.isEmpty())
            config += "next\n";
        config += "url = \"" + url.toUtf8() + "/rest/v1/sync_cards?on_conflict=id\"\n";
        for (const QByteArray &header :
             {"apikey: " + anonKey.toUtf8(), "Authorization: Bearer " + token, QByteArray("Accept: application/json"),
              QByteArray("Content-Type: application/json"),
              QByteArray("Prefer: resolution=merge-duplicates,return=minimal"), QByteArray("Expect:")})
            config += "header = \"" + header + "\"\n";
        config += "data-binary = \"@" + QFile::encodeName(body) + "\"\n";
        config += "output = \"/dev/null\"\nsilent\nshow-error\nfail\n";
    }
    QProcess curl;
    curl.setProgram(QStringLiteral("curl"));
    curl.setArguments({QStringLiteral("--config"), QStringLiteral("-")});
    QElapsedTimer clock;
    clock.start();
    curl.start();
    if (!curl.waitForStarted())
        die(QStringLiteral("curl could not be started"));
    curl.write(config);
    curl.closeWriteChannel();
    if (!curl.waitForFinished(300000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        die(QStringLiteral("curl failed: ") + QString::fromLocal8Bit(curl.readAllStandardError()));
    return clock.nsecsElapsed() / 1e6;
}

// A pull's fetches: the years side by side.
double fetchYears(SupabaseManager &gateway, const QList<QUuid> &years, int expected)
{
    QElapsedTimer clock;
    clock.start();
    auto all = [](SupabaseManager &gateway, QList<QUuid> years, int expected) -> QCoro::Task<bool> {
        std::vector<QCoro::Task<QList<SyncCard>>> fetches;
        for (const QUuid &year : years)
            fetches.push_back(gateway.fetchCards(year));
        for (auto &fetch : fetches) {
            const QList<SyncCard> cards = co_await std::move(fetch);
            if (cards.size() != expected)
                die(QStringLiteral("a fetch did not return every card"));
        }
        co_return true;
    }(gateway, years, expected);
    await(std::move(all));
    return clock.nsecsElapsed() / 1e6;
}

FILE *results = stdout;

} // namespace

int main(int argc, char **argv)
{
    // The program's threshold for large buffers (set first thing in its main()).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    QCoreApplication app(argc, argv);
    const auto [rounds, cardCount, pictureMb, url, anonKey] = setupFrom(app.arguments(), "bench_gateway_upload");
    results = silenceGateway();

    // One user, three shared years; the same user on a gateway with one network thread.
    auto several = signedIn(url, anonKey, 0);
    const QString email = several->gateway->currentUser().email;
    auto single = signedIn(url, anonKey, 1, email);
    QList<QUuid> years;
    for (int y = 0; y < 3; ++y) {
        FileTimeline year;
        year.id = QUuid::createUuid();
        year.name = QStringLiteral("Bench year %1").arg(y + 1);
        year.year = 2024;
        await(several->gateway->createSharedTimeline(year));
        years.append(year.id);
    }
    std::fprintf(out, "making %d cards with %.1f MB pictures...\n", cardCount, pictureMb);
    const QList<CardFileContent> cards = yearOfCards(cardCount, pictureMb);
    // A card id is a row's key: the other years get copies with ids of their own.
    for (const QUuid &year : years.mid(1)) {
        QList<CardFileContent> copies = cards;
        for (CardFileContent &copy : copies)
            copy.id = QUuid::createUuid();
        uploadWithGateway(*several->gateway, copies, year);
    }
    const QStringList bodies = writeBodies(cards, years[0], several->userId);

    // One warm-up of each, not counted.
    uploadWithGateway(*several->gateway, cards, years[0]);
    uploadWithCurl(url, anonKey, several->token, bodies);

    QList<double> uploadRatios;
    std::fprintf(out, "%-6s %12s %10s %8s\n", "round", "gateway ms", "curl ms", "ratio");
    for (int r = 0; r < rounds; ++r) {
        double program = 0;
        double floor = 0;
        if (r % 2 == 0) {
            program = uploadWithGateway(*several->gateway, cards, years[0]);
            floor = uploadWithCurl(url, anonKey, several->token, bodies);
        } else {
            floor = uploadWithCurl(url, anonKey, several->token, bodies);
            program = uploadWithGateway(*several->gateway, cards, years[0]);
        }
        uploadRatios.append(program / floor);
        std::fprintf(out, "%-6d %12.1f %10.1f %8.2f\n", r + 1, program, floor, program / floor);
    }
    for (const QString &body : bodies)
        QFile::remove(body);

    // The years hold as many cards each (year 0 from the uploads above).
    QList<double> fetchRatios;
    std::fprintf(out, "%-6s %14s %14s %8s\n", "round", "fetch 1 thr ms", "fetch N thr ms", "ratio");
    fetchYears(*single->gateway, years, cardCount);
    fetchYears(*several->gateway, years, cardCount);
    for (int r = 0; r < rounds; ++r) {
        double fetchOne = 0, fetchMany = 0;
        if (r % 2 == 0) {
            fetchOne = fetchYears(*single->gateway, years, cardCount);
            fetchMany = fetchYears(*several->gateway, years, cardCount);
        } else {
            fetchMany = fetchYears(*several->gateway, years, cardCount);
            fetchOne = fetchYears(*single->gateway, years, cardCount);
        }
        fetchRatios.append(fetchMany / fetchOne);
        std::fprintf(out, "%-6d %14.1f %14.1f %8.2f\n", r + 1, fetchOne, fetchMany, fetchMany / fetchOne);
    }

    result(results, "upload of a year of cards vs curl", median(uploadRatios), "<=1.5x",
           "SupabaseManager::syncCard in turn / one curl, same bodies from memory");
    result(results, "pull fetch of 3 years, default threads vs 1", median(fetchRatios), "<1x to keep them",
           "fetchCards x3 side by side, default network threads / one thread");
    return 0;
}
