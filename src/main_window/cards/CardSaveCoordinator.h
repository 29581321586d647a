#pragma once

#include "CardFileContent.h"
#include "CardPicture.h"
#include "FileTimeline.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class FileSystemDataManager;

// The data side of editing a card, kept apart from the card views so that no edit
// is lost when a view goes away: the notes waiting for their save (2.0 s after the
// last change), and the picture and notes saves under way.
//
// Every save is built from the newest state of its card (the last save started
// for it, else the store's copy), so a notes save and a picture save of the same
// card never undo each other. Pending notes are saved when the program quits,
// and dropped when their card is deleted.
class CardSaveCoordinator : public QObject
{
    Q_OBJECT

public:
    using Completion = std::function<void(std::optional<CardFileContent>)>;

    // Quiet time after the last change before notes are saved.
    static constexpr std::chrono::milliseconds defaultNotesSaveDelay{2000};

    // The one coordinator of a store, created on first use and owned by the store.
    static CardSaveCoordinator *forStore(FileSystemDataManager *store);

    explicit CardSaveCoordinator(FileSystemDataManager *store);

    // The card as it will be once every save started for it has landed, with
    // notes still waiting for their save applied.
    CardFileContent newestCard(const CardFileContent &card) const;
    // Notes typed but not yet handed to the store.
    std::optional<QString> pendingNotes(const QUuid &cardId) const;

    // The quiet time of this coordinator (tests shorten it); a change counts the
    // time in force when it is made.
    std::chrono::milliseconds notesSaveDelay() const { return m_notesSaveDelay; }
    void setNotesSaveDelay(std::chrono::milliseconds delay) { m_notesSaveDelay = delay; }

    // A change of a card's notes; the save follows notesSaveDelay() after the last one.
    void notesChanged(const CardFileContent &card, const FileTimeline &timeline, const QString &text);
    // Hands every card's pending notes to the store now.
    void flushAllNotes();

    // Reads and converts a picture file on a worker; `done` runs on the main thread
    // with the result (also when the program quits first: the conversion is then
    // awaited, so a picture given to a card just before quitting is still saved).
    void convertPicture(const QString &path, const QSize &coverSize,
                        std::function<void(const CardPicture::Converted &)> done);
    int pendingConversions() const { return int(m_conversions.size()); }

    // Saves the card with new picture bytes (JPEG).
    void savePicture(const CardFileContent &card, const FileTimeline &timeline, const QByteArray &jpeg,
                     Completion completion);
    // Saves the card without a picture.
    void removePicture(const CardFileContent &card, const FileTimeline &timeline, Completion completion);
    // Drops pending notes of the card, then deletes it through the store.
    void deleteCard(const CardFileContent &card, const FileTimeline &timeline, std::function<void(bool)> completion);

    // Finishes picture conversions under way, saves pending notes and waits until
    // the store has written everything, until `deadline` at most (a conversion
    // not finished by then is not saved; a write not finished is still made,
    // when the store goes): false, with a log line, when it gave up. Called by
    // the quit sequence (Launch::beforeQuit); the event loop need not run.
    bool finishBeforeQuit(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // True once the program is quitting: nothing may ask the user anything then.
    bool isFinishing() const { return m_finishing; }

signals:
    // A save of the card started or ended; views showing it may refresh.
    void cardStateChanged(const QUuid &cardId);

private:
    struct PendingNotes
    {
        CardFileContent card;
        FileTimeline timeline;
        QString text;
        std::unique_ptr<QTimer> timer;
    };
    struct InFlight
    {
        CardFileContent card; // the copy of the save started last
        int count = 0;
        quint64 generation = 0;
    };

    void saveNotesNow(const QUuid &cardId);
    void startSave(const CardFileContent &copy, const std::optional<QByteArray> &imageBytes,
                   const FileTimeline &timeline, Completion completion);
    CardFileContent storedCard(const CardFileContent &card) const;

    QPointer<FileSystemDataManager> m_store;
    std::chrono::milliseconds m_notesSaveDelay = defaultNotesSaveDelay;
    QHash<QUuid, std::shared_ptr<PendingNotes>> m_pending;
    QHash<QUuid, InFlight> m_inFlight;
    struct Conversion;
    QList<std::shared_ptr<Conversion>> m_conversions;
    quint64 m_generation = 0;
    bool m_finishing = false;
};
