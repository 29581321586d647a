#pragma once

// What the gateway benches share: running a gateway task to its end, the median,
// a random picture as a card file keeps it, and one RESULT line per measure.

#include "Log.h"
#include "SupabaseError.h"

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace GatewayBench {

[[noreturn]] inline void die(const QString &why)
{
    std::fprintf(stderr, "bench: %s\n", qPrintable(why));
    std::exit(1);
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The command line of a gateway bench: [rounds] [--cards N] [--picture-mb MB],
// and the local backend it runs against (scripts/with-local-backend sets it).
struct Setup
{
    int rounds = 5;
    int cardCount = 52;
    double pictureMb = 3;
    QString url;
    QString anonKey;
};

// The gateway's own lines (one per card per request) would drown the figures:
// they go nowhere, and standard output goes to /dev/null. Returns the original
// standard output, for the RESULT lines.
inline FILE *silenceGateway()
{
    setPlenwickLogSink([](const PlenwickLogLine &) {});
    FILE *results = fdopen(dup(fileno(stdout)), "w");
    std::freopen("/dev/null", "w", stdout);
    return results;
}

inline Setup setupFrom(const QStringList &args, const char *name)
{
    Setup setup;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--cards") && i + 1 < args.size())
            setup.cardCount = args[++i].toInt();
        else if (args[i] == QLatin1String("--picture-mb") && i + 1 < args.size())
            setup.pictureMb = args[++i].toDouble();
        else
            setup.rounds = args[i].toInt();
    }
    if (setup.rounds < 1 || setup.cardCount < 1 || setup.pictureMb <= 0)
        die(QStringLiteral("usage: %1 [rounds] [--cards N] [--picture-mb MB]").arg(QLatin1String(name)));
    setup.url = qEnvironmentVariable("PLENWICK_TEST_BACKEND_URL");
    setup.anonKey = qEnvironmentVariable("PLENWICK_TEST_ANON_KEY");
    if (setup.url.isEmpty() || setup.anonKey.isEmpty())
        die(QStringLiteral("no local backend: run through scripts/with-local-backend"));
    return setup;
}

// Runs a task to its end in this program's event loop; its error ends the bench.
template <typename T>
T await(QCoro::Task<T> &&task)
{
    std::optional<T> result;
    QString failure;
    bool done = false;
    QEventLoop loop;
    auto driver = [&]() -> QCoro::Task<void> {
        try {
            result = co_await std::move(task);
        } catch (const SupabaseError &error) {
            failure = error.message();
        }
        done = true;
        loop.quit();
    }();
    if (!done)
        loop.exec();
    if (!failure.isEmpty())
        die(failure);
    return std::move(*result);
}

inline void await(QCoro::Task<void> &&task)
{
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task));
    await(std::move(wrapped));
}

// The base64 text of `bytes` random bytes, as a card file keeps a picture.
inline QByteArray randomPicture(qsizetype bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator64 generator(QRandomGenerator::global()->generate64());
    generator.fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / qsizetype(sizeof(quint32)));
    raw[0] = char(0xFF);
    raw[1] = char(0xD8);
    return raw.toBase64();
}

// One line per measure, in the form the figures table is gathered from.
inline void result(FILE *to, const char *measure, double ratio, const char *goal, const char *compares)
{
    std::fprintf(to, "RESULT\t%s\t%.2fx\t%s\t%s\n", measure, ratio, goal, compares);
    std::fflush(to);
}

} // namespace GatewayBench
