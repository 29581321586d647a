// Loading one year of 52 cards, each with a 3 MB picture (about 4 MB of base64),
// compared in the same run with simply reading the same files from the page
// cache into memory.
//
//   bench_store_cards [--rounds 5] [--picture-mb 3] [--cards 52]
//
// Time: median of the rounds. Memory: the peak resident size above the size
// just before the operation (peak counter reset through /proc/self/clear_refs),
// with every result still held.

#include "FileSystemDataManager.h"
#include "Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <malloc.h>

namespace {

qint64 statusKb(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    file.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

struct Sample
{
    double ms = 0;
    double peakAboveMb = 0;
};

template<typename Operation>
Sample sample(Operation operation)
{
    malloc_trim(0);
    resetPeak();
    const qint64 before = statusKb("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    auto held = operation();  // results stay alive until the peak is read
    Sample s;
    s.ms = clock.nsecsElapsed() / 1e6;
    s.peakAboveMb = (statusKb("VmHWM:") - before) / 1024.0;
    if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
        std::fprintf(stderr, "before %lld kB, peak %lld kB, now %lld kB\n", before, statusKb("VmHWM:"), statusKb("VmRSS:"));
    return s;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 5;
    int pictureMb = 3;
    int cardCount = 52;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--picture-mb"))
            pictureMb = args[++i].toInt();
        else if (args[i] == QLatin1String("--cards"))
            cardCount = args[++i].toInt();
    }
    // Big blocks always come from and go back to the system, so each round
    // starts from the same resident size.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    std::freopen("/dev/null", "w", stdout);

    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Plenwick");
    const QString folder = root + QStringLiteral("/Year");
    QDir().mkpath(folder);
    auto calendar = std::make_shared<WeekCalendar>("en_US", QTimeZone("UTC"));
    const FileTimeline year{QUuid::createUuid(), QStringLiteral("Year"), folder, 2024, SupportedLanguage::English, {}, 0};

    qint64 totalBytes = 0;
    {
        FileSystemDataManager::Options options;
        options.rootDirectory = root;
        options.calendar = calendar;
        options.loadOnCreation = false;
        FileSystemDataManager writer(options);
        QByteArray picture(pictureMb * 1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < cardCount; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(picture.data()), picture.size() / 4);
            const CardFileContent card{QUuid::createUuid(), QDateTime(QDate(2024, 1, 3).addDays(7 * i), QTime(12, 0), Qt::UTC),
                                       QStringLiteral("Week %1").arg(i + 1), std::nullopt};
            writer.saveCard(card, picture, year, [](std::optional<CardFileContent>) {});
            writer.waitForPendingWrites();
        }
    }
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.week")}, QDir::Files);
    for (const QString &name : files)
        totalBytes += QFileInfo(folder + QLatin1Char('/') + name).size();

    auto readAll = [&] {
        QList<QByteArray> contents;
        for (const QString &name : files) {
            QFile file(folder + QLatin1Char('/') + name);
            file.open(QIODevice::ReadOnly);
            contents.append(file.readAll());
        }
        return contents;
    };
    readAll();  // the page cache now holds every file

    FileSystemDataManager::Options options;
    options.rootDirectory = root;
    options.calendar = calendar;
    options.loadOnCreation = false;
    FileSystemDataManager store(options);
    auto loadCards = [&] {
        store.loadCards(year);
        while (store.isLoadingCards())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QList<CardFileContent> cards = store.selectedTimelineCards();
        store.loadCards(std::nullopt);  // the store lets go; the copy here holds the cards
        while (!store.selectedTimelineCards().isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return cards;
    };
    if (loadCards().size() != cardCount) {
        std::fprintf(stderr, "expected %d cards\n", cardCount);
        return 2;
    }

    QList<double> readMs, loadMs, readPeak, loadPeak;
    for (int round = 0; round < rounds; ++round) {
        const Sample r = sample(readAll);
        const Sample l = sample(loadCards);
        readMs.append(r.ms);
        readPeak.append(r.peakAboveMb);
        loadMs.append(l.ms);
        loadPeak.append(l.peakAboveMb);
    }
    const double totalMb = totalBytes / (1024.0 * 1024.0);
    const double timeRatio = median(loadMs) / median(readMs);
    const double memoryRatio = median(loadPeak) / totalMb;
    std::fprintf(stderr,
                 "%d cards, %.1f MB of card files, %d rounds (medians)\n"
                 "  read files into memory: %.1f ms, peak +%.1f MB\n"
                 "  loadCards:              %.1f ms, peak +%.1f MB\n"
                 "  time ratio %.2fx (limit 2x), peak memory / file size %.2fx (limit 1.5x)\n",
                 cardCount, totalMb, rounds, median(readMs), median(readPeak), median(loadMs), median(loadPeak),
                 timeRatio, memoryRatio);
    return timeRatio <= 2.0 && memoryRatio <= 1.5 ? 0 : 1;
}
