#pragma once

// Helpers shared by the window tests: scripted dialogs, and a store in a
// temporary folder with a fixed clock, with small ways to fill it.

#include "CardFileContent.h"
#include "FileSystemDataManager.h"
#include "FileTimeline.h"
#include "LocalizationManager.h"
#include "ScriptedDialogs.h"
#include "WeekCalendar.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <memory>
#include <optional>

namespace WindowTest {

using PlenwickTest::ScriptedDialogs;

// Scripted dialogs of a test's own for the lifetime of the object.
struct DialogsScope
{
    ScriptedDialogs dialogs;
};

// English texts, no stored choice, and scripted dialogs (no real modal dialog),
// for the whole test run.
inline void useTestLocalization()
{
    PlenwickTest::useScriptedDialogsByDefault();
    static LocalizationManager manager(nullptr);
    LocalizationManager::setSharedForTesting(&manager);
    manager.setLanguage(SupportedLanguage::English);
}

inline QDateTime fixedNow()
{
    return QDateTime(QDate(2025, 3, 12), QTime(10, 0), QTimeZone::utc());
}

// A store in its own temporary folder whose clock stands at fixedNow().
class StoreFixture
{
public:
    explicit StoreFixture(bool waitForLaunch = true, QString root = QString())
    {
        if (root.isEmpty()) {
            m_dir = std::make_unique<QTemporaryDir>();
            root = m_dir->path() + QStringLiteral("/Plenwick");
        }
        m_root = root;
        PlenwickTest::useScriptedDialogsByDefault();
        auto calendar = std::make_shared<WeekCalendar>(QByteArray("en_US"), QTimeZone::utc());
        calendar->setNowProvider(&fixedNow);
        FileSystemDataManager::Options options;
        options.rootDirectory = root;
        options.calendar = calendar;
        options.savingIndicatorResetMs = 20;
        store = std::make_unique<FileSystemDataManager>(options);
        if (waitForLaunch)
            waitUntilLaunched();
    }

    // The launch lists the years and, in an empty folder, creates "My Timeline".
    void waitUntilLaunched()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!store->isLoadingTimelines() && !store->timelines().isEmpty(), 10000);
    }

    QString root() const { return m_root; }

    std::optional<FileTimeline> createYear(const QString &name)
    {
        std::optional<FileTimeline> created;
        bool done = false;
        store->createTimeline(name, [&](std::optional<FileTimeline> year) {
            created = year;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            return std::nullopt;
        (void)QTest::qWaitFor([&] { return created && yearIndex(created->id) >= 0; }, 10000);
        return created;
    }

    int yearIndex(const QUuid &id) const
    {
        const QList<FileTimeline> timelines = store->timelines();
        for (int i = 0; i < timelines.size(); ++i)
            if (timelines[i].id == id)
                return i;
        return -1;
    }

    FileTimeline year(int index) const { return store->timelines().at(index); }

    QStringList yearNames() const
    {
        QStringList names;
        for (const FileTimeline &timeline : store->timelines())
            names.append(timeline.name);
        return names;
    }

    // Saves `count` cards in weeks 1, 2, ... of 2025 into the year.
    QList<CardFileContent> addCards(const FileTimeline &year, int count)
    {
        QList<CardFileContent> saved;
        for (int i = 0; i < count; ++i) {
            CardFileContent card;
            card.id = QUuid::createUuid();
            card.timestamp = QDateTime(QDate(2025, 1, 8).addDays(7 * i), QTime(12, 0), QTimeZone::utc());
            card.notes = QStringLiteral("Card %1").arg(i);
            bool done = false;
            store->saveCard(card, std::nullopt, year, [&](std::optional<CardFileContent> result) {
                if (result)
                    saved.append(*result);
                done = true;
            });
            (void)QTest::qWaitFor([&] { return done; }, 10000);
        }
        return saved;
    }

    // Loads a year's cards and waits for them.
    void loadCards(const FileTimeline &year)
    {
        store->loadCards(year);
        (void)QTest::qWaitFor([&] { return !store->isLoadingCards(); }, 10000);
    }

    std::unique_ptr<FileSystemDataManager> store;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};

inline QList<CardFileContent> cardsWithIds(const QList<QUuid> &ids)
{
    QList<CardFileContent> cards;
    for (const QUuid &id : ids) {
        CardFileContent card;
        card.id = id;
        cards.append(card);
    }
    return cards;
}

} // namespace WindowTest
