#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "WeekCalendar.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class CardLoads;
class DownloadedCardSaves;
class StoreLaunchRead;
class StoreWorker;
class YearChanges;
class YearCreations;
class YearListing;

// The store: owns the storage folder, every year folder and card file, and
// publishes the years and the cards on show. Operations are entered on the main
// thread and return at once; file work runs on one private serial worker and
// every completion comes back through the main thread's event queue.
class FileSystemDataManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<FileTimeline> timelines READ timelines NOTIFY timelinesChanged)
    Q_PROPERTY(
        QList<CardFileContent> selectedTimelineCards READ selectedTimelineCards NOTIFY selectedTimelineCardsChanged)
    Q_PROPERTY(bool isLoadingTimelines READ isLoadingTimelines NOTIFY isLoadingTimelinesChanged)
    Q_PROPERTY(bool isLoadingCards READ isLoadingCards NOTIFY isLoadingCardsChanged)
    Q_PROPERTY(bool isLoadingMoreCards READ isLoadingMoreCards NOTIFY isLoadingMoreCardsChanged)
    Q_PROPERTY(bool isRootDirectorySelected READ isRootDirectorySelected CONSTANT)
    Q_PROPERTY(bool showingSavingIndicator READ showingSavingIndicator NOTIFY showingSavingIndicatorChanged)
    Q_PROPERTY(QDateTime lastSyncTime READ lastSyncTime NOTIFY lastSyncTimeChanged)

public:
    // The content of a year's ".timeline_metadata.json".
    struct TimelineMetadata
    {
        QUuid id;
        qint32 displayOrder = -1; // -1: no position yet
        std::optional<int> year;
        std::optional<QString> language; // "en", "da" or "ca"
    };

    struct Options
    {
        // Empty: "Plenwick" inside the user's Documents folder (temporary folder
        // when there is none).
        QString rootDirectory;
        std::shared_ptr<WeekCalendar> calendar; // null: WeekCalendar::system()
        bool loadOnCreation = true;             // the launch sequence; tests may start it by hand
        int savingIndicatorResetMs = 800;
        // What was read at process start (Launch::start); used when it
        // was read from this store's folder.
        std::shared_ptr<StoreLaunchRead> launchRead;
        // Called on the worker with the path of each file a year change is about
        // to write or remove, just before it does (tests stop the process there).
        std::function<void(const QString &path)> beforeYearChangeStep;
        // Called on the worker with the path of each file or folder that making
        // a year or reordering the years is about to write, rename or remove,
        // just before it does (tests stop the process there).
        std::function<void(const QString &path)> beforeYearsStep;
        // Called on the worker with the path of each card file a load of a year
        // comes to, before it reads it or stops there, superseded by a later
        // load (tests count the reads there, or hold the worker).
        std::function<void(const QString &path)> beforeCardRead;
    };

    static constexpr const char *cardFileExtension = "week";
    static constexpr const char *timelineMetadataFile = ".timeline_metadata.json";
    // A metadata file that could not be read is kept beside the repaired one
    // under its name with this suffix (then ".2", ".3", ... when taken).
    static constexpr const char *damagedMetadataSuffix = ".damaged";
    // In the storage folder, while the positions of several years are being
    // rewritten: the new order (the years' ids), which a launch completes when
    // the rewrite was cut short.
    static constexpr const char *timelineOrderFile = ".timeline_order.json";
    // In the storage folder: a new year is made under a hidden name beginning
    // with this, with its metadata, and then renamed into place. A launch
    // removes what a cut-short creation left.
    static constexpr const char *newTimelineFolderPrefix = ".timeline_new_";

    explicit FileSystemDataManager(QObject *parent = nullptr);
    explicit FileSystemDataManager(Options options, QObject *parent = nullptr);
    ~FileSystemDataManager() override;

    // Published state (main thread only).
    QList<FileTimeline> timelines() const { return m_timelines; }
    QList<CardFileContent> selectedTimelineCards() const { return m_selectedTimelineCards; }
    bool isLoadingTimelines() const { return m_isLoadingTimelines; }
    bool isLoadingCards() const { return m_isLoadingCards; }
    // True while selectedTimelineCards holds the newest cards of the year being
    // loaded and the load is still reading the rest (isLoadingCards stays true
    // until the whole list is published).
    bool isLoadingMoreCards() const { return m_isLoadingMoreCards; }
    bool isRootDirectorySelected() const { return m_isRootDirectorySelected; }
    bool showingSavingIndicator() const { return m_showingSavingIndicator; }
    QDateTime lastSyncTime() const { return m_lastSyncTime; } // invalid: never
    std::optional<QUuid> idOfCurrentlyLoadedCards() const { return m_idOfCurrentlyLoadedCards; }
    QString rootDirectoryURL() const { return m_rootDirectoryURL; }
    WeekCalendar &calendar() const { return *m_calendar; }
    std::shared_ptr<WeekCalendar> sharedCalendar() const { return m_calendar; }

    // Launch.
    void loadTimelinesFromDisk(std::function<void()> completion = {});
    // The storage folder for Options::rootDirectory (empty: the default one).
    static QString rootDirectoryFor(const QString &requested);
    // Worker side of loadTimelinesFromDisk (any thread that may write the
    // folder): lists the year folders, completes their metadata and gives them
    // their positions; the years in display order.
    static QList<FileTimeline> readTimelines(const QString &root, const WeekCalendar &calendar);
    // The same, with the current year asked for once the folders are listed
    // (the calendar may still be being set up meanwhile). `yearRead` is called
    // with each year as read from its folder, before the years are put in
    // order, on the threads that read them.
    static QList<FileTimeline> readTimelines(const QString &root, const std::function<int()> &currentYear,
                                             const std::function<void(const FileTimeline &)> &yearRead = {});
    // The card file of a year folder that a load reads first (the latest week
    // by file name): the card the stack most likely shows in front.
    static std::optional<QString> frontCardFileOf(const QString &folder);
    void createDefaultTimelineIfNeeded();
    // The launch order of two (year, folder creation date) pairs; an invalid date
    // is older than any real one.
    static bool areTimelinesInLoadOrder(const std::pair<FileTimeline, QDateTime> &a,
                                        const std::pair<FileTimeline, QDateTime> &b);

    // Years.
    void createTimeline(const QString &name, std::function<void(std::optional<FileTimeline>)> completion);
    void renameTimeline(const FileTimeline &timeline, const QString &newName,
                        std::function<void(std::optional<FileTimeline>)> completion);
    void deleteTimeline(const FileTimeline &timeline, std::function<void(bool)> completion);
    void moveTimelines(const QList<int> &fromOffsets, int toOffset);
    void updateDisplayOrders();
    // One path component, safe inside the storage folder; empty when nothing
    // usable is left. A name of dots only becomes "Untitled_Timeline_" and the
    // clock's seconds since 1970.
    static QString sanitizeFolderName(const QString &name, const Clock &clock);
    bool saveMetadata(const TimelineMetadata &metadata, const QString &folderPath);

    // Cards.
    void loadCards(const std::optional<FileTimeline> &timeline);
    // For a view that shows the front card first: a switch to another year
    // (and the launch's first load, when the launch has read its front card)
    // then publishes the year's newest card alone, and reads the rest once the
    // view asks with frontCardShown. The store never waits for the view
    // meanwhile: other file work goes on. False (the default) reads on at once,
    // and so does a load held when it is set to false.
    void setFrontCardFirst(bool frontCardFirst);
    // The view shows the card `cardId` in front (painted, with its picture
    // when it has one): a load that published that card alone reads the rest.
    void frontCardShown(const QUuid &cardId);
    // imageData: picture bytes (JPEG) to embed; nullopt keeps the card's own picture.
    void saveCard(const CardFileContent &card, const std::optional<QByteArray> &imageData, const FileTimeline &timeline,
                  std::function<void(std::optional<CardFileContent>)> completion);
    void deleteCard(const CardFileContent &card, const FileTimeline &timeline, std::function<void(bool)> completion);
    void changeYear(const FileTimeline &timeline, int newYear,
                    std::function<void(std::optional<FileTimeline>)> completion);

    // The card file name of a date: calendar year, "_", week of year, ".week".
    QString cardFileName(const QDateTime &timestamp) const;

    // Blocks until every file operation queued so far has finished, or until
    // `deadline` (the quit sequence bounds it so a last notes save reaches the
    // disk without holding the quit for ever): false when it is not done by then.
    bool waitForPendingWrites(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // At launch: blocks until the years being listed are published (at most
    // `timeout`), so that the caller can ask for a year's cards at once instead
    // of after setting up its window.
    void waitForTimelines(std::chrono::milliseconds timeout);

    // --- Operations for the synchronisation of shared years -------------------
    // Records the time of a successful pull (lastSyncTime).
    void recordSyncTime(const QDateTime &time);
    // Makes a year for a year shared from elsewhere: a new folder named by
    // sanitizeFolderName (with "_1", "_2", ... while the name is taken), its
    // metadata (the given id and year, English, the next position), and the
    // year appended to timelines. Fails, leaving nothing behind, when the
    // folder cannot be made or its metadata cannot be written, and when a year
    // of that id is listed or being made already. The error text is for a log line.
    void createTimelineFromShared(const QString &name, const QUuid &id, int year,
                                  std::function<void(std::optional<FileTimeline>, const QString &error)> completion);
    // Saves cards that came from elsewhere into their weeks' files, like
    // saveCard (shown cards, saving indicator, cardSaved), but only where that
    // file does not exist yet: it never replaces a card, not even an older copy
    // of itself. The cards of one year are saved as if one after another in the
    // order given (of two cards of one week the first is written), in one job
    // of the worker: the files are written and synced side by side and the
    // folder is synced once. The completion runs once, with whether each card
    // was saved, in the order given.
    void saveDownloadedCards(const QList<CardFileContent> &cards, const FileTimeline &timeline,
                             std::function<void(const QList<bool> &saved)> completion);
    // Reads every card file of a year on the store's worker, after the file
    // work queued so far, without touching the shown cards. Nothing when the
    // folder cannot be listed; a file that cannot be read is logged and left out.
    void readTimelineCards(const FileTimeline &timeline,
                           std::function<void(std::optional<QList<CardFileContent>>)> completion);
    // The ids of a year's cards, read on the store's worker one file at a time
    // (nothing of a picture is kept). Nothing when the folder cannot be
    // listed; a file that cannot be read is logged and left out.
    void readTimelineCardIds(const FileTimeline &timeline, std::function<void(std::optional<QSet<QUuid>>)> completion);
    // What readCard found.
    struct CardRead
    {
        enum class Outcome {
            read,       // card holds it
            absent,     // no file of the year holds the card, and every one that could was read
            unreadable, // a file that may hold it (or the folder) cannot be read; error says why
        };
        Outcome outcome = Outcome::absent;
        std::optional<CardFileContent> card;
        QString error;
    };
    // A card as its newest file in its year holds it, read on the store's
    // worker after the file work queued so far: the file `fileName` (the one
    // it was last saved to; may be empty), else whichever card file holds it.
    // Card files are replaced whole, so a read sees a whole one.
    void readCard(const FileTimeline &timeline, const QString &fileName, const QUuid &cardId,
                  std::function<void(CardRead)> completion);
    // A change to card files that the store is about to make: told on the
    // store's worker just before a card file is written or removed (a year
    // change: before its first file is written, once it is sure to be tried),
    // to whoever must not lose track of it should the process end right after
    // (the synchronisation records it on disk there). The notice returns what
    // undoes its record when the change is then not made (or nothing). A
    // deletion is told also when no file of the card is there to remove (the
    // card is deleted all the same). Cards saved by saveDownloadedCards are
    // not told.
    struct CardFileChange
    {
        enum class Kind { saved, deleted, yearChanged };
        Kind kind = Kind::saved;
        FileTimeline timeline;
        QUuid cardId;     // saved, deleted
        QString fileName; // saved, deleted
        int newYear = 0;  // yearChanged
        QList<QPair<QUuid, QString>> movedCards; // yearChanged: each card and its new file
    };
    using CardFileChangeNotice = std::function<std::function<void()>(const CardFileChange &)>;
    // Replaces the notice (empty: none). Returns once a notice being told has
    // returned, so whatever the old one used may go then.
    void setBeforeCardFileChange(CardFileChangeNotice notice);
    // Whether a file is at each of these names in the year's folder (a link
    // only when what it leads to is there), checked on the store's worker
    // after the file work queued so far; in the order given.
    void cardFilesExist(const FileTimeline &timeline, const QStringList &fileNames,
                        std::function<void(const QList<bool> &exist)> completion);

signals:
    void timelinesChanged();
    void selectedTimelineCardsChanged();
    void isLoadingTimelinesChanged();
    void isLoadingCardsChanged();
    void isLoadingMoreCardsChanged();
    void showingSavingIndicatorChanged();
    void lastSyncTimeChanged();
    // A year change was refused, changing nothing, because two of the year's
    // cards would fall into one week of the new year (weekOfYear).
    void yearChangeClashed(const QUuid &timelineId, int newYear, int weekOfYear);

    // What the synchronisation of shared years listens to (the store knows
    // nothing of the backend). Emitted on the main thread.
    // The first listing of the years is published (before the default year is made).
    void timelinesLoaded();
    // A card file was written by a save (a downloaded card included).
    void cardSaved(const CardFileContent &card, const FileTimeline &timeline);
    // A card's deletion succeeded while its year is still listed.
    void cardDeleted(const CardFileContent &card, const FileTimeline &timeline);
    // A year change rewrote the metadata and every card file; the cards as rewritten.
    void timelineYearChanged(const FileTimeline &timeline, int newYear, const QList<CardFileContent> &cards);

private:
    // The store's parts, each in a file named for its job. They reach the store
    // through its public reads and signals and through the calls below; none
    // touches a member of it.
    friend class CardLoads;
    friend class DownloadedCardSaves;
    friend class YearChanges;
    friend class YearCreations;
    friend class YearListing;

    // Runs fn in a later turn of the main thread's event queue, unless the store
    // is gone by then.
    void post(std::function<void()> fn);
    StoreWorker *worker() const { return m_worker.get(); }
    const Options &options() const { return m_options; }
    // What the launch read ahead: the first listing uses it, the first card load
    // takes it.
    std::shared_ptr<StoreLaunchRead> launchRead() const { return m_launchRead; }
    std::shared_ptr<StoreLaunchRead> takeLaunchRead() { return std::exchange(m_launchRead, nullptr); }
    int indexOfTimeline(const QUuid &id) const;
    void beforeYearsStep(const QString &path) const;
    void scheduleSavingIndicatorReset();
    // Published state (main thread only); a property's setter emits its signal.
    void setIdOfCurrentlyLoadedCards(const std::optional<QUuid> &id) { m_idOfCurrentlyLoadedCards = id; }
    void setTimelines(const QList<FileTimeline> &timelines);
    void setSelectedTimelineCards(const QList<CardFileContent> &cards);
    void setIsLoadingTimelines(bool value);
    void setIsLoadingCards(bool value);
    void setIsLoadingMoreCards(bool value);
    void setShowingSavingIndicator(bool value);

    void setLastSyncTime(const QDateTime &value);
    void handleInitialLoad();

    Options m_options;
    std::shared_ptr<WeekCalendar> m_calendar;
    std::unique_ptr<StoreWorker> m_worker;
    // The parts: made after the worker, gone before it.
    std::unique_ptr<YearListing> m_yearListing;
    std::unique_ptr<CardLoads> m_cardLoads;
    std::unique_ptr<YearCreations> m_yearCreations;
    std::unique_ptr<YearChanges> m_yearChanges;
    std::unique_ptr<DownloadedCardSaves> m_downloadedCardSaves;

    QList<FileTimeline> m_timelines;
    QList<CardFileContent> m_selectedTimelineCards;
    bool m_isLoadingTimelines = false;
    bool m_isLoadingCards = false;
    bool m_isLoadingMoreCards = false;
    // True from creation on: nothing changes it.
    const bool m_isRootDirectorySelected = true;
    bool m_showingSavingIndicator = false;
    QDateTime m_lastSyncTime;
    std::optional<QUuid> m_idOfCurrentlyLoadedCards;
    QString m_rootDirectoryURL;
    // Until the first listing and the first card load have taken their part.
    std::shared_ptr<StoreLaunchRead> m_launchRead;

    // Told on the worker; set on the main thread.
    std::function<void()> tellCardFileChange(const CardFileChange &change);
    std::mutex m_cardFileChangeLock;
    CardFileChangeNotice m_beforeCardFileChange; // guarded by m_cardFileChangeLock
    quint64 m_cardFileChangeNotices = 0;         // guarded by m_cardFileChangeLock: notices set so far
};
