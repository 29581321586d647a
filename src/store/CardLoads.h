#pragma once

#include "FileTimeline.h"

#include <QString>
#include <QUuid>
#include <QtGlobal>
#include <atomic>
#include <memory>
#include <optional>

class FileSystemDataManager;
class StoreLaunchRead;
class StoreWorker;
class WeekCalendar;
struct CardReads;
struct FrontCardRead;

// The store's loads of a year's cards (FileSystemDataManager::loadCards,
// setFrontCardFirst, frontCardShown): which load is the latest, the read of a
// year's card files on the store's worker, and a load that has published its
// front card alone and waits for the view before it reads the rest. Every call
// is made on the main thread; the reads run on the store's worker and publish
// through the store's setters.
//
// Each loadCards call is a generation. A load asked for (loadCards) reads on
// the worker once the worker takes its job; a later loadCards bumps the
// generation, and the earlier load stops before the next card file it would
// read and publishes nothing more (superseded). A load publishes its newest
// cards as it goes and then the whole year; with the front card first (a
// switch to another year, or the launch's first load) it publishes that card
// alone and is held until the view reports it shown (frontCardShown). A
// loadCards(nullopt) clears the cards on show.
class CardLoads
{
public:
    explicit CardLoads(FileSystemDataManager &store);

    void loadCards(const std::optional<FileTimeline> &timeline);
    void setFrontCardFirst(bool frontCardFirst);
    void frontCardShown(const QUuid &cardId);

    // The card file of a year folder that a load reads first (the latest week
    // by file name). Any thread.
    static std::optional<QString> frontCardFileOf(const QString &folder);

private:
    bool isSuperseded(quint64 generation) const;
    CardReads cardReads(quint64 generation) const;
    // A load of a year has ended (read whole, stopped, or given way before
    // reading on): the loading flags fall when it was the latest of a year.
    void loadEnded(quint64 generation);
    // Worker side of a load: reads the year's cards, publishing the newest first,
    // then the whole list. `readAhead`: its front card, read already.
    void readYearOnWorker(const FileTimeline &year, quint64 generation, const std::shared_ptr<WeekCalendar> &calendar,
                          const std::shared_ptr<StoreLaunchRead> &launch, const FrontCardRead *readAhead);

    FileSystemDataManager &m_store;
    StoreWorker *const m_worker; // the store's

    // Every loadCards call, clears included. Written on the main thread; the
    // worker reads it too: a load of an older generation stops before the next
    // file it would read.
    std::atomic<quint64> m_cardLoadGeneration{0};
    quint64 m_latestYearLoadGeneration = 0; // the latest loadCards call with a year

    // A load that has published its front card alone; the rest is read once
    // the view asks (frontCardShown), unless another load comes first.
    struct HeldLoad
    {
        quint64 generation = 0;
        FileTimeline year;
        std::shared_ptr<const FrontCardRead> front;
    };
    bool m_frontCardFirst = false;
    std::optional<HeldLoad> m_heldLoad;
};
