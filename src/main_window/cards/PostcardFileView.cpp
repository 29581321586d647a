/*
 * One card of the stack as a graphics item that draws nothing itself; a notes face and a picture
 * face are its children, placed by setFan. What it shows comes from the coordinator's newestCard
 * and pendingNotes, so notes typed but unsaved and saves still under way appear. Pictures come
 * from CardPictureCache, keyed by the stored text and cover size, either at once or later through
 * pictureReady and pictureFailed. Picture changes go through the coordinator, which converts and
 * saves them even after this view is gone; pictureSettled follows each change or failure.
 */
#include "PostcardFileView.h"

#include "CardFaceStyle.h"
#include "CardNotesFace.h"
#include "CardPicture.h"
#include "CardPictureFace.h"
#include "CardSaveCoordinator.h"
#include "CardsLog.h"
#include "Dialogs.h"
#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "UuidText.h"
#include "WeekFileExchange.h"

#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMenu>
#include <QSaveFile>
#include <QTimer>

using namespace CardFaceStyle;

namespace {

LocalizationManager *texts()
{
    return LocalizationManager::shared();
}

QString pictureFilter()
{
    // Every extension is listed in both lower and upper case.
    return texts()->localizedString(TranslationKey::imageFiles)
        + QStringLiteral(" (*.jpg *.jpeg *.png *.gif *.bmp *.webp *.tif *.tiff *.heic *.heif "
                         "*.JPG *.JPEG *.PNG *.GIF *.BMP *.WEBP *.TIF *.TIFF *.HEIC *.HEIF)");
}

QString allFilesFilter()
{
    return texts()->localizedString(TranslationKey::allFiles) + QStringLiteral(" (*)");
}

// Whether two picture texts are equal, without reading them when they share their bytes.
bool sameText(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Both absent counts as equal. Texts sharing the same buffer and size are equal without
    // reading their bytes; otherwise the bytes are compared.
    if (!a || (a->constData() == b->constData() && a->size() == b->size()))
        return true;
    return *a == *b;
}

} // namespace

PostcardFileView::PostcardFileView(const CardFileContent &card, const FileTimeline &timeline,
                                   FileSystemDataManager *store, CardPictureCache *pictures, QGraphicsItem *parent)
    : QGraphicsObject(parent),
      m_card(card),
      m_timeline(timeline),
      m_store(store),
      m_pictures(pictures),
      m_coordinator(CardSaveCoordinator::forStore(store)),
      m_notesFace(new CardNotesFace(this)),
      m_pictureFace(new CardPictureFace(this))
{
    setFlag(ItemHasNoContents);
    // The notes face lies above the picture face.
    m_pictureFace->setZValue(0);
    m_notesFace->setZValue(1);
    // With no fan both faces lie centred on each other, and the picture face starts hidden.
    setFan(0, 0, 0);

    connect(m_notesFace, &CardNotesFace::tapped, this, [this] {
        if (!m_focused)
            emit tapToFocus();
    });
    // A tap on the picture of the focused card opens the file dialog; on any other card it only
    // asks for focus.
    connect(m_pictureFace, &CardPictureFace::tapped, this, [this] {
        if (m_focused)
            selectImageFromDisk();
        else
            emit tapToFocus();
    });
    connect(m_pictureFace, &CardPictureFace::fileDropped, this, &PostcardFileView::handleDroppedImageURL);
    connect(m_pictureFace, &CardPictureFace::contextMenuRequested, this, [this](const QPoint &screenPos) {
        QMenu menu;
        populateContextMenu(&menu);
        menu.exec(screenPos);
    });
    if (m_pictures) {
        connect(m_pictures, &CardPictureCache::pictureReady, this, [this](const QByteArray &key, const QImage &image) {
            // Results for another key are ignored. Once a picture is loaded, a repeated result for
            // the same key does not replace it.
            if (key == m_pictureKey && !m_pictureLoaded) {
                m_pictureLoaded = true;
                m_pictureFace->setPicture(image);
            }
        });
        connect(m_pictures, &CardPictureCache::pictureFailed, this, [this](const QByteArray &key) {
            if (key == m_pictureKey) {
                m_pictureLoaded = true;
                m_pictureFace->setPicture(QImage());
            }
        });
    }
    // The callback rebuilds the header and marks the notes face for repainting.
    LocalizationManager::bindTexts(this, [this] {
        refreshHeader();
        m_notesFace->invalidate();
    });
    refreshNotes();
    loadImageFromCard();
}

QRectF PostcardFileView::boundingRect() const
{
    return QRectF(-cardWidth / 2, -cardHeight / 2, cardWidth, cardHeight);
}

void PostcardFileView::setCardContent(const CardFileContent &card)
{
    const bool anotherCard = card.id != m_card.id;
    // A picture that is not wanted is not loaded whether it changed or not; a
    // wanted one is compared only when the texts are not one and the same
    // (comparing megabytes for every card of a list would hold up a frame).
    const bool pictureChanged = m_pictureWanted && !sameText(card.imageData, m_card.imageData);
    m_card = card;
    refreshHeader();
    // Notes are not replaced while an editor is attached, so text being typed stays.
    if (!m_notesFace->isEditorAttached())
        refreshNotes();
    if (anotherCard || pictureChanged || !m_pictureLoaded)
        loadImageFromCard();
}

void PostcardFileView::refreshHeader()
{
    if (!m_store)
        return;
    m_notesFace->setHeader(weekLabelText(weekOfYear()), weekDateRangeText(m_card.timestamp, m_store->calendar()));
}

int PostcardFileView::weekOfYear() const
{
    // 0 when there is no store.
    return m_store ? m_store->calendar().weekOfYear(m_card.timestamp) : 0;
}

QString PostcardFileView::shownNotes() const
{
    // Pending notes win; otherwise the notes of the newest card are shown, and absent notes show
    // as empty.
    if (const std::optional<QString> pending = m_coordinator ? m_coordinator->pendingNotes(m_card.id) : std::nullopt)
        return *pending;
    return (m_coordinator ? m_coordinator->newestCard(m_card) : m_card).notes.value_or(QString());
}

void PostcardFileView::refreshNotes()
{
    m_notesFace->setNotesText(shownNotes());
}

void PostcardFileView::setFocused(bool focused)
{
    if (focused == m_focused)
        return;
    m_focused = focused;
    // Only the focused card takes dropped files.
    m_pictureFace->setAcceptsFileDrops(focused);
}

void PostcardFileView::setFan(double horizontal, double vertical, double degrees)
{
    const QPointF centre = faceCentre();
    // The faces move in mirror image about the centre. Example: setFan(10, 0, 5) puts the notes 10
    // points left, turned -5°, and the picture 10 points right, turned 5°.
    m_notesFace->setPos(centre + QPointF(-horizontal, -vertical));
    m_notesFace->setRotation(-degrees);
    m_pictureFace->setPos(centre + QPointF(horizontal, vertical));
    m_pictureFace->setRotation(degrees);
    // While the faces lie exactly on each other the picture is hidden under the
    // notes and need not be drawn.
    m_pictureFace->setVisible(horizontal != 0.0 || vertical != 0.0 || degrees != 0.0);
}

QSize PostcardFileView::pictureCoverSize() const
{
    qreal dpr = 1.0;
    // The ratio of the first view showing the scene; 1.0 outside any view.
    if (scene() && !scene()->views().isEmpty())
        dpr = scene()->views().constFirst()->devicePixelRatioF();
    return pictureCoverSize(dpr);
}

QSize PostcardFileView::pictureCoverSize(qreal devicePixelRatio)
{
    const QSizeF size = faceSize() * devicePixelRatio;
    // Rounds up, so the cover size is never smaller than the face in device pixels. Example: a
    // width of 150.2 at ratio 2 gives 300.4, so 301.
    return QSize(int(std::ceil(size.width())), int(std::ceil(size.height())));
}

QWidget *PostcardFileView::dialogParent() const
{
    // The window of the first view showing the scene, or no parent.
    if (scene() && !scene()->views().isEmpty())
        return scene()->views().constFirst()->window();
    return nullptr;
}

// Pictures -----------------------------------------------------------------------------

QList<QByteArray> PostcardFileView::takePictureTexts()
{
    QList<QByteArray> texts;
    // Moves the card's picture text out and leaves an empty but present value. The list holds that
    // text, if any, then the shown copy.
    if (m_card.imageData)
        texts.append(std::exchange(*m_card.imageData, QByteArray()));
    texts.append(std::exchange(m_shownImageData, QByteArray()));
    return texts;
}

void PostcardFileView::setPictureWanted(bool wanted)
{
    if (wanted == m_pictureWanted)
        return;
    m_pictureWanted = wanted;
    if (wanted) {
        loadImageFromCard();
    } else {
        // Clears the key so late cache answers are ignored; loaded is false, so the next want
        // reloads.
        m_pictureLoaded = false;
        m_pictureKey.clear();
        m_pictureFace->setPicture(QImage());
    }
}

void PostcardFileView::loadImageFromCard()
{
    if (!m_pictureWanted) {
        // Marked not loaded, so a later setCardContent or setPictureWanted(true) loads it.
        m_pictureLoaded = false;
        return;
    }
    // The newest card, so a picture whose save has not landed yet is shown.
    const CardFileContent newest = m_coordinator ? m_coordinator->newestCard(m_card) : m_card;
    const QByteArray text = newest.imageData.value_or(QByteArray());
    m_shownImageData = text;
    // With no text, or no cache, the empty placeholder counts as the finished load.
    if (text.isEmpty() || !m_pictures) {
        m_pictureKey.clear();
        m_pictureLoaded = true;
        m_pictureFace->setPicture(QImage());
        return;
    }
    const QSize cover = pictureCoverSize();
    m_pictureKey = CardPictureCache::keyFor(text, cover);
    const QImage cached = m_pictures->picture(m_pictureKey, text, cover, m_card.id);
    // A null result means no picture yet. Unless the cache reports this key as failed, the load
    // stays open until a matching pictureReady or pictureFailed arrives.
    if (!cached.isNull()) {
        m_pictureLoaded = true;
        m_pictureFace->setPicture(cached);
    } else {
        m_pictureLoaded = m_pictures->hasFailed(m_pictureKey);
        if (m_pictureLoaded)
            m_pictureFace->setPicture(QImage());
    }
}

void PostcardFileView::showPicture(const QImage &image)
{
    m_pictureFace->setPicture(image);
}

void PostcardFileView::showUnreadablePicture(const QString &fileName)
{
    Dialogs::current().alert(dialogParent(), texts()->localizedString(TranslationKey::pictureCannotBeUsed),
                             texts()->localizedString(TranslationKey::pictureNotReadable, fileName));
}

void PostcardFileView::handleDroppedImageURL(const QUrl &url)
{
    // A file that is not local is refused with the alert, and pictureSettled is still emitted.
    if (!url.isLocalFile()) {
        qCInfo(lcCards).noquote() << QStringLiteral("[ImageDrop] Dropped file is not a recognized image type: ")
                + url.fileName();
        m_pictureFace->setDropTarget(false);
        showUnreadablePicture(url.fileName());
        emit pictureSettled();
        return;
    }
    applyPictureFile(url.toLocalFile(), PictureOrigin::Drop);
}

void PostcardFileView::applyPictureFile(const QString &path, PictureOrigin origin)
{
    if (!m_coordinator) {
        m_pictureFace->setDropTarget(false);
        return;
    }
    // The callback captures copies and guarded pointers, not this, because it may run after the
    // view is destroyed.
    const CardFileContent card = m_card;
    const FileTimeline timeline = m_timeline;
    const QSize cover = pictureCoverSize();
    QPointer<PostcardFileView> self(this);
    QPointer<CardPictureCache> pictures(m_pictures);
    CardSaveCoordinator *coordinator = m_coordinator;

    // Reading and converting a large photo takes a moment: it runs on a worker, and
    // what happens afterwards belongs to the coordinator, so the picture is stored
    // even when this view is gone by then.
    coordinator->convertPicture(
        path, cover,
        [self, pictures, coordinator, card, timeline, cover, path, origin](const CardPicture::Converted &converted) {
            const QString fileName = QFileInfo(path).fileName();
            // An empty JPEG means the conversion failed. No alert is shown for an encoding
            // failure, or while the program quits, when nothing may ask the user anything.
            if (converted.jpeg.isEmpty()) {
                switch (converted.problem) {
                case CardPicture::Problem::EncodingFailed:
                    qCWarning(lcCards).noquote()
                        << (origin == PictureOrigin::Drop
                                ? QStringLiteral("PostcardFileView: Failed to convert dropped image to JPEG data")
                                : QStringLiteral("PostcardFileView: Failed to convert selected image to JPEG data"));
                    break;
                case CardPicture::Problem::Undecodable:
                case CardPicture::Problem::TooLarge:
                    if (origin == PictureOrigin::Drop)
                        qCWarning(lcCards).noquote()
                            << QStringLiteral("[ImageDrop] Could not create NSImage from URL: ") + path;
                    break;
                default:
                    if (origin == PictureOrigin::Drop)
                        qCInfo(lcCards).noquote()
                            << QStringLiteral("[ImageDrop] Dropped file is not a recognized image type: ") + fileName;
                    break;
                }
                if (self) {
                    self->m_pictureFace->setDropTarget(false);
                    if (converted.problem != CardPicture::Problem::EncodingFailed && !coordinator->isFinishing())
                        self->showUnreadablePicture(fileName);
                    emit self->pictureSettled();
                }
                return;
            }

            // The face shows the new picture at once; the stored text will be
            // these bytes, so the display copy is filed under it.
            if (pictures)
                pictures->insert(CardPictureCache::keyFor(converted.jpeg.toBase64(), cover), converted.display);
            if (self)
                self->showPicture(converted.display);
            // The save starts from the card as it was when the conversion began; the coordinator
            // swaps in its newest copy of that card.
            coordinator->savePicture(
                card, timeline, converted.jpeg, [self, origin](std::optional<CardFileContent> saved) {
                    if (saved)
                        qCInfo(lcCards).noquote() << (origin == PictureOrigin::Drop
                                                          ? QStringLiteral("Image updated via drop and card saved for ")
                                                          : QStringLiteral("Image updated and card saved for "))
                                + uuidText(saved->id);
                    if (!self)
                        return;
                    self->m_pictureFace->setDropTarget(false);
                    // A failed save: show what the card really holds.
                    if (!saved)
                        self->loadImageFromCard();
                    emit self->pictureSettled();
                });
        });
}

void PostcardFileView::selectImageFromDisk()
{
    QPointer<PostcardFileView> self(this);
    // After the click that asked for it has ended.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        const QString path =
            Dialogs::current().openFile(self->dialogParent(), texts()->localizedString(TranslationKey::uploadImage),
                                        {pictureFilter(), allFilesFilter()});
        if (path.isEmpty() || !self)
            return;
        self->applyPictureFile(path, PictureOrigin::Panel);
    });
}

void PostcardFileView::saveImageToDisk()
{
    const QString path =
        Dialogs::current().saveFile(dialogParent(), texts()->localizedString(TranslationKey::saveImage),
                                    QStringLiteral("image.jpg"), QStringLiteral(".jpg"));
    if (path.isEmpty())
        return;
    writeImage(path);
}

bool PostcardFileView::writeImage(const QString &path)
{
    // The full picture the card holds, never the display copy.
    const CardFileContent newest = m_coordinator ? m_coordinator->newestCard(m_card) : m_card;
    // Decodes the stored base64 and the image, then encodes a JPEG again; a failure at any step
    // leaves jpeg empty and returns false.
    const std::optional<QByteArray> bytes = CardPicture::decodeBase64(newest.imageData.value_or(QByteArray()));
    const QByteArray jpeg = bytes ? CardPicture::encodeJpeg(CardPicture::decode(*bytes).image, -1) : QByteArray();
    if (jpeg.isEmpty()) {
        qCWarning(lcCards).noquote() << QStringLiteral("Error: Could not get JPEG data from image");
        return false;
    }
    QSaveFile file(path);
    // QSaveFile replaces the target only on commit; a failed open, a short write or a failed
    // commit cancels the write.
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size() || !file.commit()) {
        qCWarning(lcCards).noquote() << QStringLiteral("Error saving image: ") + file.errorString();
        file.cancelWriting();
        return false;
    }
    qCInfo(lcCards).noquote() << QStringLiteral("Image saved to: ") + path;
    return true;
}

void PostcardFileView::removeCardImage()
{
    if (!m_coordinator)
        return;
    // The picture disappears at once; a failed save reloads what the card really holds.
    showPicture(QImage());
    QPointer<PostcardFileView> self(this);
    const QUuid id = m_card.id;
    m_coordinator->removePicture(m_card, m_timeline, [self, id](std::optional<CardFileContent> saved) {
        if (saved)
            qCInfo(lcCards).noquote() << QStringLiteral("Image removed and card saved for ") + uuidText(saved->id);
        else
            qCWarning(lcCards).noquote() << QStringLiteral("Failed to remove image for card ") + uuidText(id);
        if (!self)
            return;
        if (!saved)
            self->loadImageFromCard();
        emit self->pictureSettled();
    });
}

void PostcardFileView::exportWeekFile()
{
    if (!m_store)
        return;
    const CardFileContent newest = m_coordinator ? m_coordinator->newestCard(m_card) : m_card;
    WeekFileExchange::exportWeekWithSavePanel(newest, m_store->calendar(), dialogParent());
}

void PostcardFileView::confirmDelete()
{
    const bool confirmed = Dialogs::current().confirm(
        dialogParent(), texts()->localizedString(TranslationKey::deleteCard),
        texts()->localizedString(TranslationKey::deleteCardMessage), texts()->localizedString(TranslationKey::delete_),
        texts()->localizedString(TranslationKey::cancel), true);
    if (!confirmed || !m_coordinator)
        return;
    // The coordinator drops the card's pending notes before deleting it.
    m_coordinator->deleteCard(m_card, m_timeline, [](bool) {});
}

void PostcardFileView::populateContextMenu(QMenu *menu)
{
    const qint64 week = weekOfYear();
    // The actions depend on whether the face shows a picture, not on the card data.
    if (m_pictureFace->hasPicture()) {
        menu->addAction(texts()->localizedString(TranslationKey::saveImage), this, &PostcardFileView::saveImageToDisk);
        menu->addAction(texts()->localizedString(TranslationKey::removeImage), this,
                        &PostcardFileView::removeCardImage);
    } else {
        menu->addAction(texts()->localizedString(TranslationKey::uploadImage), this,
                        &PostcardFileView::selectImageFromDisk);
    }
    menu->addSeparator();
    menu->addAction(texts()->localizedString(TranslationKey::downloadWeek, week), this,
                    &PostcardFileView::exportWeekFile);
    menu->addAction(texts()->localizedString(TranslationKey::deleteWeek, week), this, &PostcardFileView::confirmDelete);
}
