#include "CardPictureCache.h"

#include "CardPicture.h"
#include "Log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRunnable>
#include <QThread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
qsizetype costOf(const QImage &image)
{
    return std::max<qsizetype>(1, image.sizeInBytes() / 1024);
}
} // namespace

CardPictureCache::CardPictureCache(QObject *parent)
    : QObject(parent)
{
#ifdef __GLIBC__
    // Decoding a picture needs large short-lived buffers on the worker threads.
    // glibc raises its mmap threshold after the first of them is freed and then
    // keeps the following ones in the heap, which is never given back: moving
    // through a year of photos would grow the program by hundreds of megabytes.
    // A fixed threshold keeps every large buffer mapped, and returned when freed.
    static const bool fixedThreshold = mallopt(M_MMAP_THRESHOLD, largeBufferBytes) == 1;
    Q_UNUSED(fixedThreshold);
#endif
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
    return QByteArray::number(imageData.size()) + ':' + QByteArray::number(qHash(imageData), 16) + ':'
        + QByteArray::number(coverSize.width()) + 'x' + QByteArray::number(coverSize.height());
}

QImage CardPictureCache::picture(const Key &key, const QByteArray &imageData, const QSize &coverSize,
                                 const QUuid &cardId)
{
    if (const QImage *image = m_cache.object(key))
        return *image;
    if (m_pending.contains(key) || m_failed.contains(key))
        return {};
    m_pending.insert(key);

    QPointer<CardPictureCache> self(this);
    m_pool.start([self, key, imageData, coverSize, cardId] {
        const std::optional<QByteArray> bytes = CardPicture::decodeBase64(imageData);
        QImage image;
        if (!bytes)
            plenwickLog(QStringLiteral("Failed to decode base64 image data for card ")
                        + cardId.toString(QUuid::WithoutBraces).toUpper());
        else
            image = CardPicture::decodeForDisplay(*bytes, coverSize);
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(), [self, key, image] {
                if (self)
                    self->finish(key, image, image.isNull());
            },
            Qt::QueuedConnection);
    });
    return {};
}

void CardPictureCache::finish(const Key &key, const QImage &image, bool failed)
{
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
