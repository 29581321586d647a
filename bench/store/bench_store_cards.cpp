// Loading one year of 52 cards, compared in the same run with a floor that does
// the same reading work loadCards must do: a plain C reader that opens each
// card file and reads it whole into fresh malloc'd memory of the file's size,
// which it keeps (no buffer kept between files). Like the store's reader, it
// has the pages of a buffer of 64 KB and more made present in one call before
// the read (madvise(MADV_POPULATE_WRITE); a kernel before 5.14 refuses it and
// the pages come one fault at a time, on both sides alike), so that the figure
// is the store's work over the read, not the difference in how the memory is
// taken. The two alternate, round by round (which of the two goes first
// alternates too), and each round gives one paired ratio loadCards / floor; the
// figure is the median of those ratios, with the largest one beside it. This is
// done for each picture size given, with the files in the page cache (warm) and
// with every file evicted from it before each side's reads (cold: synced, then
// posix_fadvise DONTNEED, for both sides alike, outside the timed part).
// For each picture size it also measures what making the pages present costs or
// saves: the floor's read with it against the same read without it (the pages
// then come one fault at a time as the read fills them), paired the same way,
// warm page cache, with no goal.
//
//   bench_store_cards [--rounds 11] [--picture-mb 0.5,3,12] [--cards 52] [--warm-only] [--save-cost]
//
// --save-cost measures instead what syncing the folder after each save's
// rename costs: the store's atomic write (file synced, renamed, folder synced)
// against the same write without the folder sync, paired, per save of a card
// of each picture size.
//
// Memory: the peak resident size above the size just before the operation
// (peak counter reset through /proc/self/clear_refs), with every result still held.
// Each measure is printed on standard output as
//   RESULT<TAB>name<TAB>figure<TAB>goal<TAB>what it compares
// Exit status 1 when a median ratio passes 1.5x or any round passes 2x.

#include "FileSystemDataManager.h"
#include "Log.h"
#include "PresentPages.h"
#include "StoreFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

std::function<void()> beforeEachSample; // outside the timed part (the cold runs' eviction)

template <typename Operation>
Sample sample(Operation operation)
{
    if (beforeEachSample)
        beforeEachSample();
    malloc_trim(0);
    resetPeak();
    const qint64 before = statusKb("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    auto held = operation(); // results stay alive until the peak is read
    Sample s;
    s.ms = clock.nsecsElapsed() / 1e6;
    s.peakAboveMb = (statusKb("VmHWM:") - before) / 1024.0;
    return s;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One file's bytes as the floor keeps them.
struct FreshBytes
{
    char *data = nullptr;
    size_t size = 0;
    FreshBytes() = default;
    FreshBytes(FreshBytes &&other) noexcept : data(std::exchange(other.data, nullptr)), size(other.size) {}
    FreshBytes &operator=(FreshBytes &&) = delete;
    ~FreshBytes() { std::free(data); }
};

// The plain C reader: open, the file's size, fresh malloc'd memory of that
// size with its pages made present (unless `presentFirst` is false), read until it is full.
FreshBytes readFresh(const QByteArray &path, bool presentFirst = true)
{
    FreshBytes bytes;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat status;
    if (::fstat(fd, &status) == 0) {
        bytes.size = size_t(status.st_size);
        bytes.data = static_cast<char *>(std::malloc(bytes.size ? bytes.size : 1));
        // As the store's reader: the pages of a buffer of 64 KB and more made present first.
        if (presentFirst && bytes.size >= 64 * 1024)
            makePagesPresent(bytes.data, bytes.size);
        size_t done = 0;
        while (done < bytes.size) {
            const ssize_t n = ::read(fd, bytes.data + done, bytes.size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    ::close(fd);
    return bytes;
}

// Takes every file out of the page cache (synced first, so that its pages are clean).
void evict(const QList<QByteArray> &paths)
{
    for (const QByteArray &path : paths) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

FILE *resultsOut = stdout;

// One line a measure, for the table of every bench's figures.
void result(const QString &name, double ratio, const char *goal, const QString &what)
{
    std::fprintf(resultsOut, "RESULT\t%s\t%.2fx\t%s\t%s\n", qPrintable(name), ratio, goal, qPrintable(what));
    std::fflush(resultsOut);
}

struct Paired
{
    QList<double> ratios, aMs, bMs, aPeak, bPeak;
};

// Runs a and b alternately (b first in odd rounds); ratio = a / b per round.
template <typename A, typename B>
Paired paired(int rounds, A a, B b)
{
    Paired p;
    for (int round = 0; round < rounds; ++round) {
        Sample sa, sb;
        if (round % 2 == 0) {
            sa = sample(a);
            sb = sample(b);
        } else {
            sb = sample(b);
            sa = sample(a);
        }
        p.ratios.append(sa.ms / sb.ms);
        p.aMs.append(sa.ms);
        p.bMs.append(sb.ms);
        p.aPeak.append(sa.peakAboveMb);
        p.bPeak.append(sb.peakAboveMb);
    }
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    QCoreApplication app(argc, argv);
    int rounds = 11;
    QList<double> pictureSizesMb = {0.5, 3, 12};
    int cardCount = 52;
    bool warmOnly = false;
    bool saveCost = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size()) {
            rounds = args[++i].toInt();
        } else if (args[i] == QLatin1String("--picture-mb") && i + 1 < args.size()) {
            pictureSizesMb.clear();
            for (const QString &size : args[++i].split(QLatin1Char(',')))
                pictureSizesMb.append(size.toDouble());
        } else if (args[i] == QLatin1String("--cards") && i + 1 < args.size()) {
            cardCount = args[++i].toInt();
        } else if (args[i] == QLatin1String("--warm-only")) {
            warmOnly = true;
        } else if (args[i] == QLatin1String("--save-cost")) {
            saveCost = true;
        }
    }
    // Big blocks always come from and go back to the system, so each round
    // starts from the same resident size.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // The store's log lines go nowhere; the results to where standard output was.
    resultsOut = fdopen(::dup(STDOUT_FILENO), "w");
    std::freopen("/dev/null", "w", stdout);

    if (saveCost) {
        // Saves go where the user's cards go: below the home folder, not a tmpfs.
        QTemporaryDir dir(QDir::homePath() + QStringLiteral("/bench-save-XXXXXX"));
        const QString path = dir.path() + QStringLiteral("/2024_11.week");
        for (const double pictureMb : QList<double>{0} + pictureSizesMb) {
            QByteArray bytes(qMax(qsizetype(pictureMb * 1024 * 1024 * 4 / 3), qsizetype(300)), 'A');
            auto withFolderSync = [&] {
                StoreFiles::writeAtomically(path, bytes, nullptr);
                return 0;
            };
            auto withoutFolderSync = [&] {
                QSaveFile file(path);
                file.open(QIODevice::WriteOnly);
                file.write(bytes);
                file.commit();
                return 0;
            };
            withFolderSync();
            const Paired p = paired(rounds, withFolderSync, withoutFolderSync);
            QList<double> extra;
            for (qsizetype i = 0; i < p.aMs.size(); ++i)
                extra.append(p.aMs[i] - p.bMs[i]);
            std::fprintf(stderr,
                         "save of a %.1f MB card file: without folder sync median %.2f ms, with %.2f ms; "
                         "paired ratio median %.2fx, extra per save median %.2f ms\n",
                         bytes.size() / (1024.0 * 1024.0), median(p.bMs), median(p.aMs), median(p.ratios),
                         median(extra));
        }
        return 0;
    }

    bool withinGoal = true;
    for (const double pictureMb : pictureSizesMb) {
        // Below the home folder, not a tmpfs: the cold runs read from the disk.
        QTemporaryDir dir(QDir::homePath() + QStringLiteral("/bench-cards-XXXXXX"));
        const QString root = dir.path() + QStringLiteral("/Plenwick");
        const QString folder = root + QStringLiteral("/Year");
        QDir().mkpath(folder);
        auto calendar = std::make_shared<WeekCalendar>("en_US", QTimeZone("UTC"));
        const FileTimeline year{
            QUuid::createUuid(), QStringLiteral("Year"), folder, 2024, SupportedLanguage::English, {}, 0};

        FileSystemDataManager::Options options;
        options.rootDirectory = root;
        options.calendar = calendar;
        options.loadOnCreation = false;
        {
            FileSystemDataManager writer(options);
            QByteArray picture(qsizetype(pictureMb * 1024 * 1024) & ~qsizetype(3), Qt::Uninitialized);
            for (int i = 0; i < cardCount; ++i) {
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(picture.data()), picture.size() / 4);
                const CardFileContent card{QUuid::createUuid(),
                                           QDateTime(QDate(2024, 1, 3).addDays(7 * i), QTime(12, 0), Qt::UTC),
                                           QStringLiteral("Week %1").arg(i + 1), std::nullopt};
                writer.saveCard(card, picture, year, [](std::optional<CardFileContent>) {});
                writer.waitForPendingWrites();
            }
        }
        // The floor reads in the order the load does: latest week first.
        QStringList files = QDir(folder).entryList({QStringLiteral("*.week")}, QDir::Files);
        std::sort(files.begin(), files.end(), [](const QString &a, const QString &b) {
            return a.section(QLatin1Char('_'), 1).section(QLatin1Char('.'), 0, 0).toInt()
                > b.section(QLatin1Char('_'), 1).section(QLatin1Char('.'), 0, 0).toInt();
        });
        QList<QByteArray> paths;
        qint64 totalBytes = 0;
        for (const QString &name : files) {
            paths.append(QFile::encodeName(folder + QLatin1Char('/') + name));
            totalBytes += QFileInfo(folder + QLatin1Char('/') + name).size();
        }

        auto plainRead = [&](bool presentFirst) {
            std::vector<FreshBytes> contents;
            contents.reserve(size_t(paths.size()));
            for (const QByteArray &path : paths)
                contents.push_back(readFresh(path, presentFirst));
            return contents;
        };
        auto floorRead = [&] { return plainRead(true); };
        FileSystemDataManager store(options);
        auto loadCards = [&] {
            store.loadCards(year);
            while (store.isLoadingCards())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            QList<CardFileContent> cards = store.selectedTimelineCards();
            store.loadCards(std::nullopt); // the store lets go; the copy here holds the cards
            while (!store.selectedTimelineCards().isEmpty())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            return cards;
        };
        floorRead(); // the page cache now holds every file
        if (loadCards().size() != cardCount) {
            std::fprintf(stderr, "expected %d cards\n", cardCount);
            return 2;
        }

        const double totalMb = totalBytes / (1024.0 * 1024.0);
        std::fprintf(stderr, "%d cards with %.1f MB pictures, %.1f MB of card files, %d paired rounds\n", cardCount,
                     pictureMb, totalMb, rounds);
        for (const bool cold : {false, true}) {
            if (cold && warmOnly)
                continue;
            beforeEachSample = cold ? std::function<void()>([&] { evict(paths); }) : nullptr;
            const Paired p = paired(rounds, loadCards, floorRead);
            beforeEachSample = nullptr;
            const double medianRatio = median(p.ratios);
            const double worstRatio = *std::max_element(p.ratios.begin(), p.ratios.end());
            withinGoal = withinGoal && medianRatio <= 1.5 && worstRatio <= 2.0;
            const char *cache = cold ? "cold" : "warm";
            std::fprintf(stderr,
                         "  %s: floor (read into fresh pre-faulted memory, kept): median %.1f ms, peak +%.1f MB\n"
                         "  %s: loadCards:                                   median %.1f ms, peak +%.1f MB\n"
                         "  %s: loadCards / floor, paired: median %.2fx, range %.2fx to %.2fx (goal: median <= "
                         "1.5x, every round <= 2x)\n",
                         cache, median(p.bMs), median(p.bPeak), cache, median(p.aMs), median(p.aPeak), cache,
                         medianRatio, *std::min_element(p.ratios.begin(), p.ratios.end()), worstRatio);
            result(QStringLiteral("card load %1 MB %2").arg(pictureMb).arg(QLatin1String(cache)), medianRatio,
                   "<=1.5x",
                   QStringLiteral("loadCards of %1 cards / plain C read into fresh pre-faulted memory, %2 page cache")
                       .arg(cardCount)
                       .arg(QLatin1String(cache)));
        }

        floorRead(); // the page cache holds every file again
        const Paired present = paired(rounds, floorRead, [&] { return plainRead(false); });
        std::fprintf(stderr,
                     "  warm: read with the pages made present first: median %.1f ms, without: %.1f ms; paired: "
                     "median %.2fx, range %.2fx to %.2fx\n",
                     median(present.aMs), median(present.bMs), median(present.ratios),
                     *std::min_element(present.ratios.begin(), present.ratios.end()),
                     *std::max_element(present.ratios.begin(), present.ratios.end()));
        result(QStringLiteral("read with pages made present %1 MB warm").arg(pictureMb), median(present.ratios),
               "none set",
               QStringLiteral("plain C read of %1 card files into fresh memory with makePagesPresent first / the "
                              "same read without, warm page cache")
                   .arg(cardCount));
    }
    return withinGoal ? 0 : 1;
}
