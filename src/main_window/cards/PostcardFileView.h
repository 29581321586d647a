#pragma once

#include "CardFileContent.h"
#include "CardPictureCache.h"
#include "FileTimeline.h"

#include <QGraphicsObject>
#include <QImage>
#include <QPointer>
#include <QUrl>

class CardNotesFace;
class CardPictureFace;
class CardSaveCoordinator;
class FileSystemDataManager;
class QMenu;
class QWidget;

// One weekly card of the stack: two playing-card faces (notes, picture) that lie
// on each other, and fan out side by side while the card is in front. The card in
// front takes a picture by drop or by a click on its picture face; the picture
// face's context menu saves the picture out, removes it, exports the week or
// deletes the card. Edits go through the store's one CardSaveCoordinator, so they
// outlive the view.
class PostcardFileView : public QGraphicsObject
{
    Q_OBJECT

public:
    enum class PictureOrigin { Drop, Panel };

    PostcardFileView(const CardFileContent &card, const FileTimeline &timeline, FileSystemDataManager *store,
                     CardPictureCache *pictures, QGraphicsItem *parent = nullptr);

    QRectF boundingRect() const override;
    void paint(QPainter *, const QStyleOptionGraphicsItem *, QWidget *) override { }

    CardFileContent cardContent() const { return m_card; }
    // For a view that is leaving the stack: hands over the picture texts it
    // holds (megabytes each), so that the caller decides on which thread they
    // are let go. The view shows nothing of them afterwards.
    QList<QByteArray> takePictureTexts();
    // A newer copy of the same card, or another card for this view.
    void setCardContent(const CardFileContent &card);
    FileTimeline timeline() const { return m_timeline; }
    void setTimeline(const FileTimeline &timeline) { m_timeline = timeline; }

    bool isFocused() const { return m_focused; }
    void setFocused(bool focused);
    // Placement of the two faces: how far they are pulled apart and turned (0 when
    // they lie on each other). The stack animates these.
    void setFan(double horizontal, double vertical, double degrees);

    CardNotesFace *notesFace() const { return m_notesFace; }
    CardPictureFace *pictureFace() const { return m_pictureFace; }
    int weekOfYear() const;
    // The notes as they are shown: typed notes still waiting for their save, else the card's.
    QString shownNotes() const;
    // Shows the card's notes again (after the live editor left it).
    void refreshNotes();

    // Only cards near the front keep their picture decoded (the picture of any
    // other card lies hidden under its notes); the others let it go.
    void setPictureWanted(bool wanted);
    bool isPictureWanted() const { return m_pictureWanted; }
    // Whether the picture asked for has come: shown, none to show, or unreadable.
    bool isPictureLoaded() const { return m_pictureLoaded; }
    // The picture cache's key of the picture asked for (empty when none is).
    const CardPictureCache::Key &pictureKey() const { return m_pictureKey; }

    // Picture operations.
    void loadImageFromCard();
    void handleDroppedImageURL(const QUrl &url);
    void applyPictureFile(const QString &path, PictureOrigin origin);
    void selectImageFromDisk();
    void saveImageToDisk();
    bool writeImage(const QString &path);
    void removeCardImage();
    // The week file of this card, through a save panel.
    void exportWeekFile();
    // The delete confirmation; the card is deleted when it is confirmed.
    void confirmDelete();
    // The picture face's context menu: its actions, in order, for the card's state.
    void populateContextMenu(QMenu *menu);

    // The size the picture is decoded at (device pixels of the face).
    QSize pictureCoverSize() const;
    // The size in device pixels a picture is decoded for at a device pixel ratio.
    static QSize pictureCoverSize(qreal devicePixelRatio);

signals:
    void tapToFocus();
    // A picture operation finished (conversion, save or removal); tests wait on it.
    void pictureSettled();

private:
    void showPicture(const QImage &image);
    void showUnreadablePicture(const QString &fileName);
    QWidget *dialogParent() const;
    void refreshHeader();

    CardFileContent m_card;
    FileTimeline m_timeline;
    QPointer<FileSystemDataManager> m_store;
    QPointer<CardPictureCache> m_pictures;
    CardSaveCoordinator *m_coordinator;
    CardNotesFace *m_notesFace;
    CardPictureFace *m_pictureFace;
    bool m_focused = false;
    // The picture text the face shows (or waits for), and its cache key.
    QByteArray m_shownImageData;
    CardPictureCache::Key m_pictureKey;
    bool m_pictureLoaded = false;
    bool m_pictureWanted = false;
};
