#include "VerticalCardStack.h"

#include "CachedEditorProxy.h"
#include "CardFaceItem.h"
#include "CardFaceStyle.h"
#include "CardNotesFace.h"
#include "CardPictureCache.h"
#include "CardPictureFace.h"
#include "CardSaveCoordinator.h"
#include "CardStackLayout.h"
#include "FileSystemDataManager.h"
#include "LetGoOnPool.h"
#include "FirstFrame.h"
#include "LocalizationManager.h"
#include "PostcardFileView.h"

#include <QElapsedTimer>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QHash>
#include <QPainterPath>
#include <QScrollBar>
#include <QSet>
#include <QTextEdit>
#include <cmath>

namespace {

// Adds the whole pixels inside the rectangles a face surely covers.
template <typename Rects>
void addWholePixelsCovered(const CardFaceItem *face, Rects &rects)
{
    for (const QRectF &covered : face->coveredSceneRects()) {
        const QRect inner(QPoint(int(std::ceil(covered.left())), int(std::ceil(covered.top()))),
                          QPoint(int(std::floor(covered.right())) - 1, int(std::floor(covered.bottom())) - 1));
        if (inner.isValid())
            rects.append(inner);
    }
}

constexpr double offsetRest = 0.01;
constexpr double scaleRest = 0.0005;
constexpr double degreesRest = 0.005;

// The notes editor lies on the face's notes area, white on the white face, and
// covers the text the face paints for itself.
QTextEdit *makeNotesEditor()
{
    auto *editor = new QTextEdit;
    editor->setAcceptRichText(false);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor->setTabChangesFocus(true);
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Text, CardFaceStyle::notesTextColor());
    QColor placeholder = Qt::gray;
    placeholder.setAlphaF(0.5);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    editor->setPalette(palette);
    editor->setFont(CardFaceStyle::notesFont());
    CardFaceStyle::configureNotesDocument(editor->document(), -1);
    return editor;
}

} // namespace

VerticalCardStack::VerticalCardStack(FileSystemDataManager *store, QGraphicsItem *parent)
    : QGraphicsObject(parent),
      m_store(store),
      m_coordinator(CardSaveCoordinator::forStore(store)),
      m_pictures(new CardPictureCache(this)),
      m_animator(new SpringAnimator(this))
{
    setFlag(ItemHasNoContents);
    setFiltersChildEvents(true);
    setDragClock({});
    setAcceptedMouseButtons(Qt::LeftButton);
    connect(m_animator, &SpringAnimator::frame, this, &VerticalCardStack::applyFrame);
    connect(m_animator, &SpringAnimator::settled, this, [this] {
        releaseDistantFaces();
        if (isVisible())
            m_prepareTimer->start();
    });
    connect(m_animator, &SpringAnimator::settled, this, &VerticalCardStack::placeEditor);
    // Faces near the front are painted ahead, one per turn of the event loop.
    m_prepareTimer = new QTimer(this);
    m_prepareTimer->setInterval(0);
    connect(m_prepareTimer, &QTimer::timeout, this, &VerticalCardStack::prepareNextFace);
    connect(m_pictures, &CardPictureCache::pictureReady, this, [this] {
        if (!m_animator->isRunning())
            m_prepareTimer->start();
    });
    // The pictures around the front card are asked for once its own has come
    // (queued: the card takes its picture in after this stack hears of it).
    connect(m_pictures, &CardPictureCache::pictureReady, this, &VerticalCardStack::updateWantedPictures,
            Qt::QueuedConnection);
    connect(m_pictures, &CardPictureCache::pictureFailed, this, &VerticalCardStack::updateWantedPictures,
            Qt::QueuedConnection);
    m_frontPaintTimer = new QTimer(this);
    m_frontPaintTimer->setSingleShot(true);
    m_frontPaintTimer->setInterval(frontPaintWait);
    connect(m_frontPaintTimer, &QTimer::timeout, this, [this] {
        m_frontPaintLate = true;
        updateWantedPictures();
    });

    // The store reads the rest of a year once its front card is shown, or at
    // the latest this long after the card came.
    m_frontCardLimitTimer = new QTimer(this);
    m_frontCardLimitTimer->setSingleShot(true);
    m_frontCardLimitTimer->setInterval(frontCardLimit);
    connect(m_frontCardLimitTimer, &QTimer::timeout, this, [this] {
        if (m_awaitedFront)
            reportFrontShown(m_awaitedFront->cardContent().id);
    });

    if (m_store) {
        // Another year's newest card comes first and alone; the store reads the
        // rest once this stack has shown it.
        m_store->setFrontCardFirst(true);
        connect(m_store, &FileSystemDataManager::selectedTimelineCardsChanged, this,
                [this] { setCards(m_store->selectedTimelineCards()); });
    }
    if (m_coordinator) {
        // A save started or ended elsewhere (the picture of a card, the notes of a
        // card that has left the front): cards not in the editor show the newest text.
        connect(m_coordinator, &CardSaveCoordinator::cardStateChanged, this, [this](const QUuid &id) {
            for (PostcardFileView *view : std::as_const(m_views)) {
                if (view->cardContent().id == id && view != m_editorView)
                    view->refreshNotes();
            }
        });
    }
}

void VerticalCardStack::setFrontPaintWait(std::chrono::milliseconds wait)
{
    m_frontPaintTimer->setInterval(wait);
}

void VerticalCardStack::setFrontCardLimit(std::chrono::milliseconds limit)
{
    m_frontCardLimitTimer->setInterval(limit);
}

void VerticalCardStack::setDragClock(DragClock clock)
{
    if (!clock) {
        clock = [] {
            static const QElapsedTimer monotonic = [] {
                QElapsedTimer timer;
                timer.start();
                return timer;
            }();
            return monotonic.elapsed();
        };
    }
    m_dragClock = std::move(clock);
}

VerticalCardStack::~VerticalCardStack()
{
    // Nothing will ask for the rest of a year any more.
    if (m_store)
        m_store->setFrontCardFirst(false);
}

QRectF VerticalCardStack::boundingRect() const
{
    return m_rect;
}

QPainterPath VerticalCardStack::shape() const
{
    // Only the cards take clicks; the empty space around them belongs to the window.
    return QPainterPath();
}

void VerticalCardStack::setGeometry(const QRectF &rect)
{
    prepareGeometryChange();
    m_rect = rect;
    const bool mobile = CardStackLayout::isMobileWidth(rect.width());
    if (mobile != m_mobile) {
        m_mobile = mobile;
        retarget(settleSpring());
        retargetFaces();
    }
    applyFrame();
}

void VerticalCardStack::setTimeline(const std::optional<FileTimeline> &timeline)
{
    m_timeline = timeline;
    if (timeline) {
        for (PostcardFileView *view : std::as_const(m_views))
            view->setTimeline(*timeline);
    }
}

PostcardFileView *VerticalCardStack::cardView(int index) const
{
    return index >= 0 && index < m_views.size() ? m_views.at(index) : nullptr;
}

void VerticalCardStack::setCards(const QList<CardFileContent> &cards)
{
    if (updateSameSequence(cards))
        return;

    // Keep each card's view by id (the first unused view of that id).
    QHash<QUuid, QList<PostcardFileView *>> existing;
    QHash<PostcardFileView *, Springs> springsOf;
    for (int i = 0; i < m_views.size(); ++i) {
        existing[m_views[i]->cardContent().id].append(m_views[i]);
        springsOf.insert(m_views[i], m_springs[i]);
    }

    QList<PostcardFileView *> views;
    QVector<Springs> springs;
    QSet<PostcardFileView *> appearing;
    views.reserve(cards.size());
    springs.reserve(cards.size());
    const int n = int(cards.size());
    // The card that will lie in front asks for its picture as soon as it has a
    // view, before the views of the cards that leave are taken down.
    const int front = std::clamp(m_finalCurrentIndex, 0, std::max(0, n - 1));
    // New cards beside the front card wait until their faces are painted
    // ahead (prepareAhead); painting a batch of them in the next frame would
    // hold that frame up. So does a new front card among cards that stay (one
    // pulled in before the front card: those show meanwhile), or in a stack on
    // screen that showed none. A front card in place of all others (another
    // year) shows at once, and so does the first one before the window is.
    const bool holdsNewCards = scene() && !scene()->views().isEmpty();
    const bool holdsFront = holdsNewCards
        && (m_views.isEmpty() ? scene()->views().constFirst()->isVisible()
                              : std::any_of(cards.cbegin(), cards.cend(),
                                            [&](const CardFileContent &card) { return existing.contains(card.id); }));
    for (int i = 0; i < n; ++i) {
        const CardFileContent &card = cards.at(i);
        auto it = existing.find(card.id);
        PostcardFileView *view = nullptr;
        if (it != existing.end() && !it->isEmpty()) {
            view = it->takeFirst();
            view->setCardContent(card);
            springs.append(springsOf.value(view));
        } else {
            view = makeCardView(card);
            springs.append(addSprings(i, n));
            appearing.insert(view);
            if (holdsNewCards && (i != front || holdsFront) && std::abs(i - front) <= preparedNotesRadius) {
                view->setVisible(false);
                m_heldBack.insert(view);
            }
        }
        views.append(view);
        if (i == front)
            view->setPictureWanted(true);
    }
    // The picture texts of the cards that leave (a year's worth when another
    // year is shown) are let go on a worker: freeing megabytes each gives their
    // pages back to the system, which would hold up the main thread for a frame
    // or more.
    QList<QByteArray> leaving;
    for (auto it = existing.begin(); it != existing.end(); ++it) {
        for (PostcardFileView *gone : std::as_const(*it))
            leaving.append(takeDown(gone, springsOf.value(gone)));
    }
    m_views = views;
    m_springs = springs;
    showHeldCardsOutOfReach(front);
    letGoOnPool(leaving);

    placeAtRest(appearing);
    syncEditorWithCard();
    applyFrame();
    // A new front card in place of others (another year's) has its notes face
    // painted now for where it rests, so that the frame that first shows it
    // only copies it. (A first fill leaves it to waitForLaunchPicture or the
    // first frame.)
    PostcardFileView *frontView = cardView(front);
    if (frontView && appearing.contains(frontView) && !springsOf.isEmpty() && !m_heldBack.contains(frontView)) {
        if (const std::optional<QTransform> device = deviceTransformOf(frontView->notesFace()))
            frontView->notesFace()->prepareFor(*device, devicePixelRatio());
    }
    prepareAheadSoon();
}

bool VerticalCardStack::updateSameSequence(const QList<CardFileContent> &cards)
{
    // The same cards in the same order (a card saved again): only their content changes.
    bool sameSequence = cards.size() == m_views.size();
    for (int i = 0; sameSequence && i < cards.size(); ++i)
        sameSequence = cards.at(i).id == m_views.at(i)->cardContent().id;
    if (!sameSequence)
        return false;
    for (int i = 0; i < cards.size(); ++i)
        m_views[i]->setCardContent(cards.at(i));
    syncEditorWithCard();
    return true;
}

PostcardFileView *VerticalCardStack::makeCardView(const CardFileContent &card)
{
    auto *view = new PostcardFileView(card, m_timeline.value_or(FileTimeline()), m_store, m_pictures, this);
    // Once the front card's picture is on screen, the work that waited for it follows.
    connect(
        view->pictureFace(), &CardPictureFace::pictureShown, this,
        [this, view] {
            if (view == m_awaitedFront)
                updateWantedPictures();
        },
        Qt::QueuedConnection);
    for (CardFaceItem *face :
         {static_cast<CardFaceItem *>(view->notesFace()), static_cast<CardFaceItem *>(view->pictureFace())})
        connect(face, &CardFaceItem::prepared, this, &VerticalCardStack::prepareAheadSoon);
    connect(view, &PostcardFileView::tapToFocus, this, [this, view] {
        const int index = int(m_views.indexOf(view));
        if (index >= 0)
            emit focusRequested(index);
    });
    return view;
}

VerticalCardStack::Springs VerticalCardStack::addSprings(int index, int count)
{
    const CardStackLayout::Transform at = CardStackLayout::transform(index, count, m_currentIndex, m_mobile);
    return {m_animator->addSpring(at.verticalOffset, offsetRest),
            m_animator->addSpring(at.scale, scaleRest),
            m_animator->addSpring(at.rotationDegrees, degreesRest),
            m_animator->addSpring(0.0, offsetRest),
            m_animator->addSpring(0.0, offsetRest),
            m_animator->addSpring(0.0, degreesRest)};
}

QList<QByteArray> VerticalCardStack::takeDown(PostcardFileView *gone, const Springs &springs)
{
    for (int handle :
         {springs.offset, springs.scale, springs.rotation, springs.fanX, springs.fanY, springs.fanRotation})
        m_animator->removeSpring(handle);
    if (gone == m_editorView) {
        m_editorProxy->setParentItem(this);
        m_editorProxy->setVisible(false);
        m_editorView = nullptr;
    }
    m_heldBack.remove(gone);
    gone->setParentItem(nullptr);
    if (QGraphicsScene *s = gone->scene())
        s->removeItem(gone);
    QList<QByteArray> texts = gone->takePictureTexts();
    // Its painted images go to the new cards' faces now: memory new to the
    // process would be faulted in while the texts are let go.
    gone->notesFace()->releaseCache();
    gone->pictureFace()->releaseCache();
    gone->deleteLater();
    return texts;
}

void VerticalCardStack::showHeldCardsOutOfReach(int front)
{
    // A card held back that is now far from the front shows as it is.
    for (int i = 0; i < m_views.size(); ++i) {
        if (m_heldBack.contains(m_views[i]) && std::abs(i - front) > preparedNotesRadius) {
            m_heldBack.remove(m_views[i]);
            m_views[i]->setVisible(true);
        }
    }
}

void VerticalCardStack::placeAtRest(const QSet<PostcardFileView *> &appearing)
{
    // A changed list is shown at once; only index changes animate.
    const int n = int(m_views.size());
    for (int i = 0; i < n; ++i) {
        const CardStackLayout::Transform t = CardStackLayout::transform(i, n, m_currentIndex, m_mobile);
        m_animator->setValue(m_springs[i].offset, t.verticalOffset);
        m_animator->setValue(m_springs[i].scale, t.scale);
        m_animator->setValue(m_springs[i].rotation, t.rotationDegrees);
    }
    updateFocus();
    // Only a change of focus fans the faces out or together: a card that
    // appears (the front card when the stack is first shown) lies at rest.
    for (int i = 0; i < n; ++i) {
        if (appearing.contains(m_views[i])) {
            for (int handle : {m_springs[i].fanX, m_springs[i].fanY, m_springs[i].fanRotation})
                m_animator->setValue(handle, m_animator->target(handle));
        }
    }
}

void VerticalCardStack::retarget(const SpringParameters &parameters)
{
    // Cards about to move show at once, painted or not.
    revealHeldCards();
    const int n = int(m_views.size());
    for (int i = 0; i < n; ++i) {
        const CardStackLayout::Transform t = CardStackLayout::transform(i, n, m_currentIndex, m_mobile);
        m_animator->animateTo(m_springs[i].offset, t.verticalOffset, parameters);
        m_animator->animateTo(m_springs[i].scale, t.scale, parameters);
        m_animator->animateTo(m_springs[i].rotation, t.rotationDegrees, parameters);
    }
}

void VerticalCardStack::retargetFaces()
{
    for (int i = 0; i < m_views.size(); ++i) {
        const bool focused = m_views[i]->isFocused();
        const double spread = CardFaceStyle::spread(m_mobile) / 2.0;
        m_animator->animateTo(m_springs[i].fanX, focused ? spread : 0.0, faceSpring());
        m_animator->animateTo(m_springs[i].fanY, focused && m_mobile ? CardFaceStyle::mobileFocusedLift : 0.0,
                              faceSpring());
        m_animator->animateTo(m_springs[i].fanRotation, focused ? CardFaceStyle::focusedRotation : 0.0, faceSpring());
    }
}

void VerticalCardStack::applyFrame()
{
    const QPointF centre = m_rect.center();
    const int n = int(m_views.size());
    for (int i = 0; i < n; ++i) {
        PostcardFileView *view = m_views[i];
        const Springs &s = m_springs[i];
        view->setPos(centre + QPointF(0.0, m_animator->value(s.offset)));
        view->setScale(m_animator->value(s.scale));
        view->setRotation(m_animator->value(s.rotation));
        view->setZValue(CardStackLayout::zIndex(i, n, m_currentIndex));
        view->setFan(m_animator->value(s.fanX), m_animator->value(s.fanY), m_animator->value(s.fanRotation));
    }
    placeEditor();
    updateOcclusion();
}

void VerticalCardStack::setSkipsCoveredParts(bool skips)
{
    m_skipsCoveredParts = skips;
    updateOcclusion();
    update();
}

void VerticalCardStack::updateOcclusion()
{
    // Most of every card lies behind the cards in front of it. Each face is drawn
    // only where no face in front surely covers it, which keeps a frame's cost to
    // about the visible area instead of the area of every card.
    struct Face
    {
        CardFaceItem *face;
        double cardZ;
        double faceZ;
        bool front;
    };
    QVector<Face> faces;
    faces.reserve(m_views.size() * 2);
    const bool moving = m_animator->isRunning();
    for (int i = 0; i < m_views.size(); ++i) {
        PostcardFileView *view = m_views[i];
        const bool fast = moving && std::abs(i - m_finalCurrentIndex) > 1;
        for (CardFaceItem *face :
             {static_cast<CardFaceItem *>(view->pictureFace()), static_cast<CardFaceItem *>(view->notesFace())}) {
            face->setFastSampling(fast);
            if (m_skipsCoveredParts && face->isVisible() && face->sceneBoundingRect().intersects(m_rect))
                faces.append({face, view->zValue(), face->zValue(), view->isFocused()});
            else
                face->setVisibleRegion(std::nullopt);
        }
    }
    std::sort(faces.begin(), faces.end(),
              [](const Face &a, const Face &b) { return a.cardZ != b.cardZ ? a.cardZ > b.cardZ : a.faceZ > b.faceZ; });
    QVector<QRect> covering;
    covering.reserve(faces.size());
    for (const Face &entry : std::as_const(faces)) {
        // The card in front is drawn whole: it hides little of itself, and a clip
        // would start its filtered spans elsewhere and shift its pixels a little.
        if (entry.front) {
            entry.face->setVisibleRegion(std::nullopt);
        } else {
            const QRect bounds = entry.face->sceneBoundingRect().toAlignedRect();
            QRegion visible(bounds);
            for (const QRect &cover : std::as_const(covering)) {
                if (cover.intersects(bounds))
                    visible -= cover;
            }
            entry.face->setVisibleRegion(visible);
        }
        addWholePixelsCovered(entry.face, covering);
    }
}

QList<QRect> VerticalCardStack::opaqueSceneRects() const
{
    QList<QRect> rects;
    rects.reserve(m_views.size() * 4);
    for (const PostcardFileView *view : m_views) {
        for (const CardFaceItem *face : {static_cast<const CardFaceItem *>(view->pictureFace()),
                                         static_cast<const CardFaceItem *>(view->notesFace())}) {
            if (face->isVisible() && face->effectiveOpacity() >= 1.0)
                addWholePixelsCovered(face, rects);
        }
    }
    return rects;
}

void VerticalCardStack::updateWantedPictures()
{
    // The front card's picture is decoded first and alone: the pictures around
    // it are asked for once it has come, so that they take no decoding time
    // from it. Pictures asked for before are kept meanwhile.
    PostcardFileView *front = cardView(m_finalCurrentIndex);
    if (front)
        front->setPictureWanted(true);
    const bool frontPending = front && !isFrontShown(front);
    if (front && !frontPending)
        reportFrontShown(front->cardContent().id);
    // Nearest first, so the pictures next to the front are decoded first.
    for (int distance = 1; distance < m_views.size(); ++distance) {
        const bool wanted = distance <= decodedPictureRadius;
        bool any = false;
        for (int index : {m_finalCurrentIndex - distance, m_finalCurrentIndex + distance}) {
            if (PostcardFileView *view = cardView(index)) {
                if (!wanted || !frontPending || view->isPictureWanted())
                    view->setPictureWanted(wanted);
                any = true;
            }
        }
        if (!any && distance > m_finalCurrentIndex && distance >= m_views.size() - m_finalCurrentIndex)
            break;
    }
    // Decodes asked for by cards that have left (another year's) or no longer
    // want their picture are given up if they have not started: the front
    // card's picture is not queued behind them.
    QSet<CardPictureCache::Key> wanted;
    for (const PostcardFileView *view : std::as_const(m_views)) {
        if (view->isPictureWanted() && !view->pictureKey().isEmpty())
            wanted.insert(view->pictureKey());
    }
    m_pictures->keepOnly(wanted);
}

void VerticalCardStack::reportFrontShown(const QUuid &cardId)
{
    m_frontCardLimitTimer->stop();
    // Reading more cards while the window's first frame is being made would
    // only slow it down.
    FirstFrame::whenShown(this, [this, cardId] {
        if (m_store)
            m_store->frontCardShown(cardId);
    });
}

bool VerticalCardStack::isFrontShown(PostcardFileView *front)
{
    if (front != m_awaitedFront) {
        m_awaitedFront = front;
        m_frontPaintLate = false;
        m_frontPaintTimer->stop();
        m_frontCardLimitTimer->start();
    }
    if (!front->isPictureLoaded())
        return false;
    // No picture to wait for, or nothing that would paint it.
    if (!front->pictureFace()->hasPicture() || front->pictureFace()->isPictureShown() || m_frontPaintLate
        || !isVisible() || !scene() || scene()->views().isEmpty())
        return true;
    if (!m_frontPaintTimer->isActive())
        m_frontPaintTimer->start();
    return false;
}

void VerticalCardStack::updateFocus()
{
    updateWantedPictures();
    releaseDistantFaces();
    for (int i = 0; i < m_views.size(); ++i) {
        const bool front = i == m_finalCurrentIndex;
        m_views[i]->setFocused(front);
        // A change to a card behind the front one shows once the pool has painted it.
        m_views[i]->notesFace()->setDeferredUpdates(!front);
        m_views[i]->pictureFace()->setDeferredUpdates(!front);
    }
    retargetFaces();
    placeEditor();
}

void VerticalCardStack::makeEditor()
{
    if (m_editor)
        return;
    m_editor = makeNotesEditor();
    auto *editorProxy = new CachedEditorProxy(this);
    editorProxy->setEditor(m_editor);
    m_editorProxy = editorProxy;
    m_editorProxy->setVisible(false);
    connect(m_editor, &QTextEdit::textChanged, this, &VerticalCardStack::onEditorTextChanged);
    LocalizationManager::bindTexts(this, [this, editorProxy] {
        m_editor->setPlaceholderText(LocalizationManager::shared()->localizedString(TranslationKey::whatMadeSpecial));
        m_editor->setAccessibleName(LocalizationManager::shared()->localizedString(TranslationKey::notes));
        editorProxy->dropCachedImage();
    });
}

QTextEdit *VerticalCardStack::notesEditor()
{
    makeEditor();
    return m_editor;
}

QGraphicsProxyWidget *VerticalCardStack::notesEditorProxy()
{
    makeEditor();
    return m_editorProxy;
}

void VerticalCardStack::placeEditor()
{
    // The live editor lies on the front card while the stack is at rest. While
    // cards move every card shows its painted notes, so a frame never has to lay
    // out and draw the editor.
    PostcardFileView *front = m_animator->isRunning() ? nullptr : cardView(m_finalCurrentIndex);
    if (front == m_editorView)
        return;
    if (!m_editor) {
        if (!front)
            return;
        // The first frame shows the front card's painted notes, which look the
        // same: the editor is made and laid on the card once it has been shown.
        if (FirstFrame::isPending()) {
            if (!std::exchange(m_editorAwaitsFirstFrame, true))
                FirstFrame::whenShown(this, [this] { placeEditor(); });
            return;
        }
        makeEditor();
    }
    if (m_editorView) {
        m_editorView->notesFace()->setEditorAttached(false);
        m_editorView->refreshNotes();
    }
    m_editorView = front;
    m_editorProxy->clearFocus();
    if (!front) {
        m_editorProxy->setParentItem(this);
        m_editorProxy->setVisible(false);
        return;
    }
    CardNotesFace *face = front->notesFace();
    m_editorProxy->setParentItem(face);
    m_editorProxy->setZValue(1);
    m_editorProxy->setGeometry(face->notesArea());
    m_settingEditorText = true;
    m_editor->setPlainText(front->shownNotes());
    CardFaceStyle::configureNotesDocument(m_editor->document(), -1);
    m_editor->moveCursor(QTextCursor::End);
    m_settingEditorText = false;
    face->setEditorAttached(true);
    m_editorProxy->setVisible(true);
}

void VerticalCardStack::syncEditorWithCard()
{
    // The card in the editor changed outside it (saved elsewhere, moved to another
    // year): show its text unless typed notes are still waiting for their save.
    if (!m_editorView || !m_coordinator || m_coordinator->pendingNotes(m_editorView->cardContent().id))
        return;
    const QString shown = m_editorView->shownNotes();
    if (shown == m_editor->toPlainText())
        return;
    m_settingEditorText = true;
    m_editor->setPlainText(shown);
    CardFaceStyle::configureNotesDocument(m_editor->document(), -1);
    m_editor->moveCursor(QTextCursor::End);
    m_settingEditorText = false;
}

void VerticalCardStack::onEditorTextChanged()
{
    if (m_settingEditorText || !m_editorView || !m_coordinator)
        return;
    const FileTimeline timeline = m_timeline.value_or(m_editorView->timeline());
    m_coordinator->notesChanged(m_editorView->cardContent(), timeline, m_editor->toPlainText());
}

qreal VerticalCardStack::devicePixelRatio() const
{
    if (scene() && !scene()->views().isEmpty())
        return scene()->views().constFirst()->devicePixelRatioF();
    return 1.0;
}

void VerticalCardStack::releaseDistantFaces()
{
    for (int i = 0; i < m_views.size(); ++i) {
        const int distance = std::abs(i - m_finalCurrentIndex);
        if (distance > paintedCardRadius)
            m_views[i]->notesFace()->releaseCache();
        if (distance > preparedPictureRadius + 1)
            m_views[i]->pictureFace()->releaseCache();
    }
}

bool VerticalCardStack::waitForLaunchPicture(std::chrono::milliseconds limit)
{
    if (!m_pictures->isWaitingForLaunchPicture())
        return false;
    QElapsedTimer clock;
    clock.start();
    if (PostcardFileView *front = cardView(m_finalCurrentIndex); front) {
        front->notesFace()->prepare(devicePixelRatio());
    }
    const auto left = std::max<qint64>(0, limit.count() - clock.elapsed());
    return m_pictures->waitForLaunchPicture(std::chrono::milliseconds(left));
}

void VerticalCardStack::prepareAheadSoon()
{
    // While cards move, only held-back cards are painted ahead.
    if (!m_animator->isRunning() || !m_heldBack.isEmpty())
        m_prepareTimer->start();
}

void VerticalCardStack::prepareNextFace()
{
    // What is left waits for faces being painted: each one's prepared() runs it again.
    m_prepareTimer->stop();
    prepareAhead();
}

bool VerticalCardStack::prepareAhead()
{
    if (!isVisible())
        return false;
    // While cards move only held-back cards are painted ahead (they rest where
    // the list put them; a step or a drag would have shown them); the rest
    // waits until the stack settles.
    const bool moving = m_animator->isRunning();
    const qreal dpr = devicePixelRatio();
    // Each face to paint, and where it rests when it is painted for its place.
    QList<std::pair<CardFaceItem *, std::optional<QTransform>>> wanted;
    bool revealing = true;
    bool revealed = false;
    // The front card, then one step behind and one ahead of it, and so on.
    for (int step = 0; step <= 2 * preparedNotesRadius; ++step) {
        const int distance = (step + 1) / 2;
        PostcardFileView *view = cardView(step % 2 ? m_finalCurrentIndex - distance : m_finalCurrentIndex + distance);
        if (!view)
            continue;
        const bool held = m_heldBack.contains(view);
        if (moving && !held)
            continue;
        // A held-back card is painted for where it rests, so that its first frame is a copy.
        CardFaceItem *notes = view->notesFace();
        const std::optional<QTransform> place = held ? deviceTransformOf(notes) : std::nullopt;
        bool ready = place ? notes->isPreparedFor(*place, dpr) : notes->isPrepared(dpr);
        if (!ready)
            wanted.append({notes, place});
        if (distance <= preparedPictureRadius && !view->pictureFace()->isPrepared(dpr)) {
            ready = false;
            wanted.append({view->pictureFace(), std::nullopt});
        }
        // Held-back cards show nearest the front first.
        if (held && revealing && ready) {
            m_heldBack.remove(view);
            view->setVisible(true);
            revealed = true;
        } else if (held) {
            revealing = false;
        }
    }
    if (revealed)
        updateOcclusion();
    if (wanted.isEmpty()) {
        // Held-back cards out of reach (none normally) show as they are.
        revealHeldCards();
        return false;
    }
    // The pool paints a few faces at a time, nearest the front first, so that
    // the pictures the front card waits for are not queued behind them.
    int free = facesPaintedAtOnce;
    for (const auto &[face, place] : std::as_const(wanted))
        free -= int(face->isPreparingInBackground());
    // A face under way is asked again: a painting of it before its last change is superseded.
    for (const auto &[face, place] : std::as_const(wanted)) {
        const bool underWay = face->isPreparingInBackground();
        if (underWay || free > 0) {
            face->prepareInBackground(place, dpr);
            free -= int(!underWay);
        }
    }
    return true;
}

void VerticalCardStack::revealHeldCards()
{
    if (m_heldBack.isEmpty())
        return;
    for (PostcardFileView *view : std::as_const(m_views)) {
        if (m_heldBack.contains(view))
            view->setVisible(true);
    }
    m_heldBack.clear();
    updateOcclusion();
}

std::optional<QTransform> VerticalCardStack::deviceTransformOf(const QGraphicsItem *item) const
{
    if (!scene() || scene()->views().isEmpty())
        return std::nullopt;
    // As the view paints it: the item's scene transform, then the view's, then the pixel ratio.
    const QGraphicsView *view = scene()->views().constFirst();
    QTransform transform = item->sceneTransform() * view->viewportTransform();
    if (const qreal dpr = view->devicePixelRatioF(); dpr != 1.0)
        transform *= QTransform::fromScale(dpr, dpr);
    return transform;
}

QVariant VerticalCardStack::itemChange(GraphicsItemChange change, const QVariant &value)
{
    // Shown again (another year, the cards loaded): paint the faces near the front ahead.
    if (change == ItemVisibleHasChanged && value.toBool() && m_prepareTimer)
        prepareAheadSoon();
    return QGraphicsObject::itemChange(change, value);
}

// Index changes -------------------------------------------------------------------------

void VerticalCardStack::followFinalIndex(int index)
{
    if (index == m_finalCurrentIndex && m_currentIndex == double(index) && m_previousIndex == double(index))
        return;
    m_finalCurrentIndex = index;
    m_currentIndex = index;
    m_previousIndex = index;
    retarget(settleSpring());
    updateFocus();
    applyFrame();
}

void VerticalCardStack::handleDragChanged(double translation)
{
    m_currentIndex = CardStackLayout::dragPosition(m_previousIndex, translation);
    retarget(dragSpring());
    applyFrame();
}

void VerticalCardStack::handleDragEnded(double translation, double predictedTranslation)
{
    const double position = CardStackLayout::dragPosition(m_previousIndex, translation);
    const int target = CardStackLayout::settledIndex(m_previousIndex, position, predictedTranslation, count());
    m_currentIndex = target;
    m_previousIndex = target;
    retarget(settleSpring());
    const bool changed = target != m_finalCurrentIndex;
    m_finalCurrentIndex = target;
    updateFocus();
    applyFrame();
    if (changed)
        emit currentIndexChanged(target);
}

// The drag gesture ----------------------------------------------------------------------

bool VerticalCardStack::sceneEventFilter(QGraphicsItem *watched, QEvent *event)
{
    // The notes editor keeps its own presses and drags (selecting text).
    for (QGraphicsItem *item = watched; item; item = item->parentItem()) {
        if (item == m_editorProxy)
            return false;
    }
    switch (event->type()) {
    case QEvent::GraphicsSceneMousePress: {
        auto *mouse = static_cast<QGraphicsSceneMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && !m_dragging) {
            m_pressTracking = true;
            m_pressScenePos = mouse->scenePos();
        }
        return false;
    }
    case QEvent::GraphicsSceneMouseMove: {
        auto *mouse = static_cast<QGraphicsSceneMouseEvent *>(event);
        if (!m_pressTracking || m_dragging || !(mouse->buttons() & Qt::LeftButton))
            return false;
        const QPointF moved = mouse->scenePos() - m_pressScenePos;
        if (std::hypot(moved.x(), moved.y()) < CardStackLayout::minimumDragDistance)
            return false;
        // From here on the stack owns the gesture; the card under the press gets no click.
        m_dragging = true;
        m_dragStartedAt = m_dragClock();
        m_dragSamples.clear();
        grabMouse();
        mouseMoveEvent(mouse);
        return true;
    }
    case QEvent::GraphicsSceneMouseRelease:
        m_pressTracking = false;
        return false;
    default:
        return false;
    }
}

void VerticalCardStack::mousePressEvent(QGraphicsSceneMouseEvent *event)
{
    event->ignore();
}

void VerticalCardStack::mouseMoveEvent(QGraphicsSceneMouseEvent *event)
{
    if (!m_dragging)
        return;
    const double translation = event->scenePos().y() - m_pressScenePos.y();
    addDragSample(translation);
    handleDragChanged(translation);
}

double VerticalCardStack::predictedTranslation() const
{
    // The velocity over the last moments of the drag (the samples of the last
    // velocityWindow), projected ahead.
    if (m_dragSamples.isEmpty())
        return 0.0;
    const auto &last = m_dragSamples.last();
    const auto &first = m_dragSamples.first();
    const double seconds = (last.first - first.first) / 1000.0;
    const double velocity = seconds > 0.0 ? (last.second - first.second) / seconds : 0.0;
    return last.second + velocity * dragProjectionSeconds;
}

void VerticalCardStack::addDragSample(double translation)
{
    m_dragSamples.append({m_dragClock() - m_dragStartedAt, translation});
    while (m_dragSamples.size() > 2 && m_dragSamples.last().first - m_dragSamples.at(1).first >= velocityWindow.count())
        m_dragSamples.removeFirst();
}

void VerticalCardStack::mouseReleaseEvent(QGraphicsSceneMouseEvent *event)
{
    m_pressTracking = false;
    if (!m_dragging)
        return;
    const double translation = event->scenePos().y() - m_pressScenePos.y();
    addDragSample(translation);
    const double predicted = predictedTranslation();
    m_dragging = false;
    ungrabMouse();
    handleDragEnded(translation, predicted);
}
