#pragma once

#include "OnceValue.h"

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QThreadPool>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Display copies of the cards' pictures. A card's picture text is decoded on a
// worker thread at the size it is shown (never at full resolution), and the copy
// is kept in a bounded cache so that moving through the stack or coming back to
// a year does not decode again.
class CardPictureCache : public QObject
{
    Q_OBJECT

public:
    using Key = QByteArray;

    // A card's picture decoded at process start, before any cache existed: the
    // card it is for (known once the card is read) and the display copy (known
    // once decoded). A cache uses it for that card's picture text at that size
    // only.
    struct LaunchPicture
    {
        struct Card
        {
            QUuid id;
            QByteArray imageData;
        };
        OnceValue<std::optional<Card>> card;
        QSize coverSize;
        OnceValue<QImage> display;
    };

    // Enough for the pictures near the front on a high-density screen, and for
    // coming back to them without decoding again.
    static constexpr qint64 defaultCapacityBytes = 64LL * 1024 * 1024;
    // Buffers from this size on are mapped separately by the allocator. A
    // picture at display size is larger; the pieces in which a network answer
    // arrives are smaller, and are taken from the heap again and again rather
    // than mapped and unmapped one by one (each unmapping stops every core
    // the program runs on).
    static constexpr int largeBufferBytes = 1024 * 1024;

    // Process-wide: keeps the allocator mapping buffers of largeBufferBytes and
    // more, so that they go back to the system when freed. main() calls this
    // first thing, before any thread starts.
    static void keepLargeBuffersMapped();

    explicit CardPictureCache(QObject *parent = nullptr);
    ~CardPictureCache() override;

    // Identifies one picture text shown at one size (cheap to compare, computed once
    // per change of the card).
    static Key keyFor(const QByteArray &imageData, const QSize &coverSize);

    // The display copy when it is ready. Otherwise null; decoding starts (once per
    // key) and pictureReady or pictureFailed follows on the main thread.
    QImage picture(const Key &key, const QByteArray &imageData, const QSize &coverSize, const QUuid &cardId);
    bool hasFailed(const Key &key) const { return m_failed.contains(key); }
    // Gives up the decodes asked for whose keys are not in `wanted`: one that
    // has not started yet never starts, unless its key is asked for again
    // meanwhile. A view calls it with the pictures it still shows when it
    // changes them (another year's cards), so that the decodes it no longer
    // needs take no time from those it does.
    void keepOnly(const QSet<Key> &wanted);
    // A copy made elsewhere (a picture just given to a card).
    void insert(const Key &key, const QImage &display);

    // Offers a picture decoded at launch to the caches made later (main thread).
    static void offerLaunchPicture(LaunchPicture picture);

    // Called on a decoding thread with the key of each decode as it begins
    // (tests watch the order there, or hold the decodes).
    void setBeforeDecode(std::function<void(const Key &)> hook) { m_beforeDecode = std::move(hook); }

    void setCapacityBytes(qint64 bytes);
    qint64 cachedBytes() const;
    int pendingCount() const { return int(m_pending.size()); }
    // Waits for every decode under way and delivers its result (tests, benchmarks).
    void waitForDone();
    // While the picture decoded at launch is still on its way for a card that
    // asked for it: waits for it at most `limit` and, when it came, delivers it
    // at once (pictureReady). Whether it was delivered.
    bool waitForLaunchPicture(std::chrono::milliseconds limit);
    bool isWaitingForLaunchPicture() const { return m_launchPending.has_value(); }

signals:
    void pictureReady(const QByteArray &key, const QImage &image);
    void pictureFailed(const QByteArray &key);

private:
    // The launch picture when it is the one asked for; it is then taken.
    static std::optional<OnceValue<QImage>> takeLaunchPicture(const QByteArray &imageData, const QSize &coverSize,
                                                              const QUuid &cardId);
    void finish(const Key &key, const QImage &image, bool failed);
    // Whether a decode asked for is still wanted (cleared by keepOnly, set
    // again when it is asked for again).
    using Wanted = std::shared_ptr<std::atomic<bool>>;
    void startDecode(const Key &key, const QByteArray &imageData, const QSize &coverSize, const QUuid &cardId,
                     const std::optional<OnceValue<QImage>> &launched, const Wanted &wanted);
    // A decode that was given up before it started: dropped, or started after
    // all when it was asked for again meanwhile.
    void skipped(const Key &key, const QByteArray &imageData, const QSize &coverSize, const QUuid &cardId);

    QThreadPool m_pool;
    QCache<Key, QImage> m_cache;
    QHash<Key, Wanted> m_pending;
    std::function<void(const Key &)> m_beforeDecode;
    QSet<Key> m_failed;
    // The key waiting for the launch picture, and that picture.
    std::optional<std::pair<Key, OnceValue<QImage>>> m_launchPending;
};
