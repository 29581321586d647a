#pragma once

// Helpers shared by the window tests: scripted dialogs, a store in a
// temporary folder with a fixed clock, with small ways to fill it, and the
// window's views shown over it.

#include "CardFileContent.h"
#include "ContentView.h"
#include "FileSystemDataManager.h"
#include "FileTimeline.h"
#include "LocalizationManager.h"
#include "NamedChild.h"
#include "ScriptedDialogs.h"
#include "SettingsTestSupport.h"
#include "SettingsView.h"
#include "TestStore.h"
#include "WeekCalendar.h"
#include "YearTabStrip.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <optional>

namespace WindowTest {

using PlenwickTest::namedChild;
using PlenwickTest::ScriptedDialogs;
using SettingsTest::shareRow;
using SettingsTest::tabItem;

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

using PlenwickTest::fixedNow;

// A store in its own temporary folder (or over the given storage folder) whose
// clock stands at fixedNow().
class StoreFixture
{
public:
    explicit StoreFixture(bool waitForLaunch = true, QString root = QString())
    {
        if (root.isEmpty()) {
            m_storage = std::make_unique<PlenwickTest::TestStorage>();
            root = m_storage->root();
        }
        m_root = root;
        PlenwickTest::useScriptedDialogsByDefault();
        FileSystemDataManager::Options options = PlenwickTest::storeOptions(root);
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

    // Deletes the year from the store and waits for the deletion.
    bool deleteYear(const FileTimeline &year)
    {
        bool deleted = false;
        store->deleteTimeline(year, [&](bool ok) { deleted = ok; });
        return QTest::qWaitFor([&] { return deleted; }, 10000);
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
    std::unique_ptr<PlenwickTest::TestStorage> m_storage;
    QString m_root;
};

// A content view in a window of its own, as the main window holds it (the
// sheets it opens are the window's children), shown at 800 x 700.
struct ContentWindow
{
    explicit ContentWindow(FileSystemDataManager *store) : view(new ContentView(store, &window))
    {
        window.resize(800, 700);
        window.show();
    }

    QWidget window;
    ContentView *view;
};

// Shows the view at 800 x 700 and waits until it shows its year's cards.
[[nodiscard]] inline bool showCards(ContentView &view)
{
    view.resize(800, 700);
    view.show();
    return QTest::qWaitFor([&] { return view.contentState() == ContentView::ContentState::Cards; }, 10000);
}

// Shows the strip 600 pixels wide over the years, the first one selected.
[[nodiscard]] inline bool showStrip(YearTabStrip &strip, const QList<FileTimeline> &years)
{
    strip.resize(600, 48);
    strip.setTimelines(years, years[0].id);
    strip.show();
    return QTest::qWaitForWindowExposed(&strip);
}

// The tabs the strip has made, left to right (a tab it let go of is hidden
// until it is deleted).
inline QList<FileTimelineTabView *> madeTabs(const YearTabStrip &strip)
{
    QList<FileTimelineTabView *> tabs;
    for (FileTimelineTabView *tab : strip.widget()->findChildren<FileTimelineTabView *>())
        if (!tab->isHidden())
            tabs.append(tab);
    std::sort(tabs.begin(), tabs.end(), [](const QWidget *a, const QWidget *b) { return a->x() < b->x(); });
    return tabs;
}

// The settings window the view has open, or none (a closed one may wait to be
// deleted).
inline SettingsView *openSettings(const ContentView *view)
{
    for (SettingsView *settings : view->window()->findChildren<SettingsView *>())
        if (settings->isVisible())
            return settings;
    return nullptr;
}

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
