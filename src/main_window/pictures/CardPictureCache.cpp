#include "CardPictureCache.h"

#include "CardPicture.h"
#include "PicturesLog.h"
#include "UuidText.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRunnable>
#include <QThread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
std::optional<CardPictureCache::LaunchPicture> &launchPicture()
{
    static std::optional<CardPictureCache::LaunchPicture> picture;
    return picture;
}

qsizetype costOf(const QImage &image)
{
    return std::max<qsizetype>(1, image.sizeInBytes() / 1024);
}

// The display copy of a card's picture text (null when the text or the picture
// cannot be read). Runs on the workers. Nothing when `goOn` said no before the
// end: the decode was given up.
std::optional<QImage> decodeDisplayCopy(const QByteArray &imageData, const QSize &coverSize, const QUuid &cardId,
                                        const std::function<bool()> &goOn)
{
    bool givenUp = false;
    const std::optional<QImage> image =
        CardPicture::decodeBase64ForDisplay(imageData, coverSize, CardPicture::Decoders::All, [&] {
            givenUp = givenUp || !goOn();
            return !givenUp;
        });
    if (givenUp)
        return std::nullopt;
    if (!image) {
        qCWarning(lcPictures).noquote() << QStringLiteral("Failed to decode base64 image data for card ")
                + uuidText(cardId);
        return QImage();
    }
    return *image;
}
} // namespace

void CardPictureCache::keepLargeBuffersMapped()
{
#ifdef __GLIBC__
    // Decoding a picture needs large short-lived buffers on the worker threads.
    // glibc raises its mmap threshold after the first of them is freed and then
    // keeps the following ones in the heap, which is never given back: moving
    // through a year of photos would grow the program by hundreds of megabytes.
    // A fixed threshold keeps every large buffer mapped, and returned when freed.
    mallopt(M_MMAP_THRESHOLD, largeBufferBytes);
#endif
}

CardPictureCache::CardPictureCache(QObject *parent) : QObject(parent)
{
    m_pool.setMaxThreadCount(std::max(1, std::min(2, QThread::idealThreadCount())));
    m_cache.setMaxCost(defaultCapacityBytes / 1024);
}

CardPictureCache::~CardPictureCache()
{
    m_pool.clear();
    m_pool.waitForDone();
}

CardPictureCache::Key CardPictureCache::keyFor(const QByteArray &imageData, const QSize &coverSize)
{
    // Keys live in this process only. With a seed Qt hashes on the processor's
    // AES instructions where it has them: a picture's megabytes of text in about
    // a third of the time, and the main thread keys every picture it shows.
    constexpr size_t seed = 0x9E3779B97F4A7C15u;
    return QByteArray::number(imageData.size()) + ':' + QByteArray::number(qHash(imageData, seed), 16) + ':'
        + QByteArray::number(coverSize.width()) + 'x' + QByteArray::number(coverSize.height());
}

QImage CardPictureCache::picture(const Key &key, const QByteArray &imageData, const QSize &coverSize,
                                 const QUuid &cardId)
{
    if (const QImage *image = m_cache.object(key))
        return *image;
    if (const auto pending = m_pending.constFind(key); pending != m_pending.cend()) {
        pending.value()->store(true);
        return {};
    }
    if (m_failed.contains(key))
        return {};

    const std::optional<OnceValue<QImage>> launched = takeLaunchPicture(imageData, coverSize, cardId);
    // Decoded already at launch: shown at once.
    if (launched && launched->isReady() && !launched->get().isNull()) {
        const QImage image = launched->get();
        m_cache.insert(key, new QImage(image), costOf(image));
        return image;
    }
    const Wanted wanted = std::make_shared<std::atomic<bool>>(true);
    m_pending.insert(key, wanted);
    if (launched)
        m_launchPending.emplace(key, *launched);
    startDecode(key, imageData, coverSize, cardId, launched, wanted);
    return {};
}

void CardPictureCache::startDecode(const Key &key, const QByteArray &imageData, const QSize &coverSize,
                                   const QUuid &cardId, const std::optional<OnceValue<QImage>> &launched,
                                   const Wanted &wanted)
{
    QPointer<CardPictureCache> self(this);
    m_pool.start([self, key, imageData, coverSize, cardId, launched, wanted, beforeDecode = m_beforeDecode] {
        if (!self)
            return;
        // Decoded at launch from the same text at the same size.
        std::optional<QImage> image = launched ? launched->get() : QImage();
        if (image->isNull() && wanted->load()) {
            if (beforeDecode)
                beforeDecode(key);
            image = decodeDisplayCopy(imageData, coverSize, cardId, [&wanted] { return wanted->load(); });
        }
        if (!self)
            return;
        if (!image || (image->isNull() && !wanted->load())) {
            // Given up before it started or while it ran.
            QMetaObject::invokeMethod(
                self.data(),
                [self, key, imageData, coverSize, cardId] {
                    if (self)
                        self->skipped(key, imageData, coverSize, cardId);
                },
                Qt::QueuedConnection);
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, key, image = std::move(*image)] {
                if (self)
                    self->finish(key, image, image.isNull());
            },
            Qt::QueuedConnection);
    });
}

void CardPictureCache::keepOnly(const QSet<Key> &wanted)
{
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
        it.value()->store(wanted.contains(it.key()));
}

void CardPictureCache::skipped(const Key &key, const QByteArray &imageData, const QSize &coverSize,
                               const QUuid &cardId)
{
    const auto pending = m_pending.constFind(key);
    if (pending == m_pending.cend())
        return;
    if (pending.value()->load()) {
        startDecode(key, imageData, coverSize, cardId, std::nullopt, pending.value());
        return;
    }
    if (m_launchPending && m_launchPending->first == key)
        m_launchPending.reset();
    m_pending.erase(pending);
}

bool CardPictureCache::waitForLaunchPicture(std::chrono::milliseconds limit)
{
    if (!m_launchPending)
        return false;
    const auto [key, display] = *std::exchange(m_launchPending, std::nullopt);
    if (!m_pending.contains(key) || !display.waitFor(limit))
        return false;
    // A launch decode that failed is done again on the workers (already asked for).
    const QImage image = display.get();
    if (image.isNull())
        return false;
    finish(key, image, false);
    return true;
}

void CardPictureCache::offerLaunchPicture(LaunchPicture picture)
{
    launchPicture() = std::move(picture);
}

std::optional<OnceValue<QImage>> CardPictureCache::takeLaunchPicture(const QByteArray &imageData,
                                                                     const QSize &coverSize, const QUuid &cardId)
{
    std::optional<LaunchPicture> &offered = launchPicture();
    if (!offered)
        return std::nullopt;
    // Which card the launch read is known before the window asks for pictures;
    // while it is not, the picture is decoded here.
    if (!offered->card.isReady())
        return std::nullopt;
    const std::optional<LaunchPicture::Card> &card = offered->card.get();
    if (!card) {
        offered.reset();
        return std::nullopt;
    }
    if (card->id != cardId || offered->coverSize != coverSize || card->imageData != imageData)
        return std::nullopt;
    OnceValue<QImage> display = offered->display;
    offered.reset();
    return display;
}

void CardPictureCache::finish(const Key &key, const QImage &image, bool failed)
{
    if (m_launchPending && m_launchPending->first == key)
        m_launchPending.reset();
    if (!m_pending.remove(key))
        return;
    if (failed) {
        m_failed.insert(key);
        emit pictureFailed(key);
        return;
    }
    m_cache.insert(key, new QImage(image), costOf(image));
    emit pictureReady(key, image);
}

void CardPictureCache::insert(const Key &key, const QImage &display)
{
    if (display.isNull())
        return;
    m_failed.remove(key);
    m_cache.insert(key, new QImage(display), costOf(display));
}

void CardPictureCache::setCapacityBytes(qint64 bytes)
{
    m_cache.setMaxCost(std::max<qint64>(1, bytes / 1024));
}

qint64 CardPictureCache::cachedBytes() const
{
    return qint64(m_cache.totalCost()) * 1024;
}

void CardPictureCache::waitForDone()
{
    m_pool.waitForDone();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}
