#pragma once

#include "CardFileContent.h"
#include "CardSaveCoordinator.h"
#include "FileSystemDataManager.h"
#include "FileTimeline.h"
#include "ScriptedDialogs.h"
#include "TestStore.h"
#include "WeekCalendar.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>

namespace CardsTest {

using PlenwickTest::fixedNow;
using PlenwickTest::utc;

// A calendar with the locale's week rules, in UTC, whose today is fixed
// (fixedNow(), Wednesday 18 June 2025, unless a test is about another day).
std::shared_ptr<WeekCalendar> calendar(const QByteArray &locale, const QDateTime &today = fixedNow());

// The quiet time before typed notes are saved, given to the save coordinator of
// every Store made from now on.
inline std::chrono::milliseconds notesSaveDelay = CardSaveCoordinator::defaultNotesSaveDelay;

// A store over a temporary storage folder holding one year folder ("Travels",
// the given calendar year), loaded and with that year's cards on show.
struct Store
{
    explicit Store(int year = 2025, const QByteArray &locale = "en_US", const QDateTime &today = fixedNow());
    ~Store();

    QString root() const { return storage.root(); }
    // Saves a card and waits for the store's completion.
    std::optional<CardFileContent> save(const CardFileContent &card,
                                        const std::optional<QByteArray> &imageBytes = std::nullopt);
    void reload();
    QStringList cardFiles() const;
    QByteArray readCardFile(const QString &name) const;

    PlenwickTest::TestStorage storage;
    std::shared_ptr<WeekCalendar> weekCalendar;
    std::unique_ptr<FileSystemDataManager> store;
    FileTimeline year;
};

CardFileContent card(const QDateTime &timestamp, const std::optional<QString> &notes = std::nullopt,
                     const std::optional<QByteArray> &imageData = std::nullopt);

using ScriptedDialogs = PlenwickTest::ScriptedDialogs;

QByteArray jpegBytes(int width, int height, const QColor &color);
QString writeFile(const QString &path, const QByteArray &bytes);

} // namespace CardsTest

class QGraphicsScene;
class QGraphicsView;
class VerticalCardStack;
class LocalizationManager;
class QSettings;

namespace CardsTest {

// The store's year shown by a card stack in a scene of its own (850 x 750).
struct StackScene
{
    explicit StackScene(Store &store);
    ~StackScene();

    Store &s;
    std::unique_ptr<QGraphicsScene> scene;
    std::unique_ptr<QGraphicsView> view;
    VerticalCardStack *stack = nullptr;
};

// The interface in another language for as long as it lives.
struct Language
{
    explicit Language(int language);
    ~Language();

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<LocalizationManager> manager;
};

} // namespace CardsTest
