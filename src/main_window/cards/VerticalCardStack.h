#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "SpringAnimator.h"

#include <QGraphicsObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVector>
#include <chrono>
#include <functional>
#include <optional>

class CardPictureCache;
class CardSaveCoordinator;
class FileSystemDataManager;
class PostcardFileView;
class QGraphicsProxyWidget;
class QTextEdit;

// The year's cards as a vertical stack of playing cards: the front card in the
// middle, the cards still to come fanned out below and behind it, the cards
// already passed above and behind. The stack shows the store's cards on show,
// follows the window's front-card index with a spring, and moves with vertical
// drags (300 points a card), reporting the card a drag settles on.
//
// Every card's drawn offset, scale and turn (and the spread of its two faces)
// is a spring of its own: an index change moves each card from where it is drawn
// to its new place. One live notes editor lies on the front card's notes face
// while the stack is at rest.
class VerticalCardStack : public QGraphicsObject
{
    Q_OBJECT

public:
    // Settling on a card and following the window's index.
    static SpringParameters settleSpring() { return SpringParameters::interpolating(1, 300, 40); }
    // Following the finger during a drag.
    static SpringParameters dragSpring() { return SpringParameters::response(0.15, 0.85); }
    // Fanning the faces of the card in front out and back.
    static SpringParameters faceSpring() { return SpringParameters::interpolating(1, 170, 25); }
    // How far ahead the drag's velocity projects its end.
    static constexpr double dragProjectionSeconds = 0.25;
    static constexpr std::chrono::milliseconds velocityWindow{100};
    // Monotonic milliseconds that time a drag's samples; tests install their own (an empty
    // clock puts the steady one back).
    using DragClock = std::function<qint64()>;
    void setDragClock(DragClock clock);
    // Cards further from the front than this drop their painted faces.
    static constexpr int paintedCardRadius = 8;
    // Notes faces this close to the front (every card a step can bring into view)
    // are painted ahead of a step; so are the picture faces of the cards a step
    // can bring to the front.
    static constexpr int preparedNotesRadius = 6;
    static constexpr int preparedPictureRadius = 1;
    // Painting ahead is done on the painting pool, at most this many faces at a
    // time, nearest the front first.
    static constexpr int facesPaintedAtOnce = 2;
    // Cards this close to the front keep their picture decoded.
    static constexpr int decodedPictureRadius = 3;
    // The pictures around the front card, and the store's reading of the rest
    // of a year, wait for the front card to be painted with its picture: at
    // most this long once the picture has come.
    static constexpr std::chrono::milliseconds frontPaintWait{100};
    // Tests that watch the order on a busy machine wait longer.
    void setFrontPaintWait(std::chrono::milliseconds wait);
    // The store reads the rest of a year once this stack has shown the year's
    // front card, or at the latest this long after that card came.
    static constexpr std::chrono::milliseconds frontCardLimit{150};
    void setFrontCardLimit(std::chrono::milliseconds limit);

    explicit VerticalCardStack(FileSystemDataManager *store, QGraphicsItem *parent = nullptr);
    ~VerticalCardStack() override;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter *, const QStyleOptionGraphicsItem *, QWidget *) override { }

    // The scene rect the cards are centred in; its width decides the spacing.
    void setGeometry(const QRectF &rect);
    bool isMobileWidth() const { return m_mobile; }
    // The year the cards belong to (target of their saves).
    void setTimeline(const std::optional<FileTimeline> &timeline);

    // The settled front-card index shared with the window.
    int finalCurrentIndex() const { return m_finalCurrentIndex; }
    void setFinalCurrentIndex(int index) { followFinalIndex(index); }
    // The stack's own (fractional) position.
    double currentIndex() const { return m_currentIndex; }

    int count() const { return int(m_views.size()); }
    PostcardFileView *cardView(int index) const;
    // The live notes editor, made when it is first placed (or asked for).
    QTextEdit *notesEditor();
    QGraphicsProxyWidget *notesEditorProxy();
    SpringAnimator *animator() const { return m_animator; }
    CardPictureCache *pictureCache() const { return m_pictures; }

    // Whether faces skip the parts that faces in front of them cover (on by default).
    void setSkipsCoveredParts(bool skips);
    // Whole pixels of the scene that the faces shown right now surely cover:
    // nothing drawn behind the cards shows there.
    QList<QRect> opaqueSceneRects() const;

    // While the front card's picture decoded at launch is still on its way:
    // paints the front card's notes face ahead meanwhile, then waits for the
    // picture for what is left of `limit` (CardPictureCache::waitForLaunchPicture).
    // Whether the picture came.
    bool waitForLaunchPicture(std::chrono::milliseconds limit);

    // The card list (normally the store's cards on show). Cards that come in
    // beside the front card, up to preparedNotesRadius away, are held back (not
    // shown) until their notes face is painted ahead for where they rest, so
    // that a batch of new cards never paints its faces for the first time in
    // one frame; a step or a drag shows them all at once. So is a new front
    // card among cards that stay, or the first one of a stack on screen; one
    // in place of them all shows at once.
    void setCards(const QList<CardFileContent> &cards);
    bool hasCardsHeldBack() const { return !m_heldBack.isEmpty(); }

    // Has the faces near the front painted ahead on the painting pool (at most
    // facesPaintedAtOnce at a time, nearest the front first), and shows the
    // held-back cards whose faces are in place, nearest the front first. The
    // stack runs it while it rests, and while it moves as long as cards are held
    // back, again as each face comes; whether more is left.
    bool prepareAhead();

    // The gesture, by vertical translation from where the drag began.
    void handleDragChanged(double translation);
    void handleDragEnded(double translation, double predictedTranslation);
    void followFinalIndex(int index);

signals:
    // A drag settled on another card.
    void currentIndexChanged(int index);
    // A card that is not in front was clicked.
    void focusRequested(int index);

protected:
    bool sceneEventFilter(QGraphicsItem *watched, QEvent *event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

private:
    struct Springs
    {
        int offset, scale, rotation, fanX, fanY, fanRotation;
    };

    // Steps of setCards.
    bool updateSameSequence(const QList<CardFileContent> &cards);
    PostcardFileView *makeCardView(const CardFileContent &card);
    // Springs for a new card at `index` of `count`, at rest where it lies.
    Springs addSprings(int index, int count);
    // Takes a leaving card's view out of the stack; its picture texts, to let go of.
    QList<QByteArray> takeDown(PostcardFileView *gone, const Springs &springs);
    void showHeldCardsOutOfReach(int front);
    void placeAtRest(const QSet<PostcardFileView *> &appearing);

    void retarget(const SpringParameters &parameters);
    void retargetFaces();
    void applyFrame();
    void updateOcclusion();
    void updateFocus();
    void updateWantedPictures();
    bool isFrontShown(PostcardFileView *front);
    // Tells the store the card in front is shown (after the first frame).
    void reportFrontShown(const QUuid &cardId);
    void placeEditor();
    void makeEditor();
    void onEditorTextChanged();
    void syncEditorWithCard();
    void addDragSample(double translation);
    void releaseDistantFaces();
    // Runs prepareAhead on the next turn when there is something it may paint now.
    void prepareAheadSoon();
    void prepareNextFace();
    void revealHeldCards();
    // Where `item` lies on the scene's view, in device pixels (none without a view).
    std::optional<QTransform> deviceTransformOf(const QGraphicsItem *item) const;
    qreal devicePixelRatio() const;
    double predictedTranslation() const;

    QPointer<FileSystemDataManager> m_store;
    CardSaveCoordinator *m_coordinator;
    CardPictureCache *m_pictures;
    SpringAnimator *m_animator;

    QList<PostcardFileView *> m_views;
    QVector<Springs> m_springs;
    std::optional<FileTimeline> m_timeline;
    QRectF m_rect;
    bool m_mobile = false;

    double m_currentIndex = 0.0;
    double m_previousIndex = 0.0;
    int m_finalCurrentIndex = 0;

    // The drag under way.
    bool m_pressTracking = false;
    bool m_dragging = false;
    QPointF m_pressScenePos;
    DragClock m_dragClock;
    qint64 m_dragStartedAt = 0;
    QVector<QPair<qint64, double>> m_dragSamples;

    QTextEdit *m_editor = nullptr;
    QGraphicsProxyWidget *m_editorProxy = nullptr;
    QPointer<PostcardFileView> m_editorView;
    bool m_settingEditorText = false;
    bool m_editorAwaitsFirstFrame = false;
    QTimer *m_prepareTimer = nullptr;
    QSet<const PostcardFileView *> m_heldBack;
    // The front card whose picture is awaited on screen, and whether that wait is over.
    QPointer<PostcardFileView> m_awaitedFront;
    QTimer *m_frontPaintTimer = nullptr;
    bool m_frontPaintLate = false;
    QTimer *m_frontCardLimitTimer = nullptr;
    bool m_skipsCoveredParts = true;
};
