/*
 * Draws and drives one year tab: a capsule holding the year's name, measured once per name and
 * font and cached in m_measuredName, with a caption under it when the tab is active and its
 * SharedStatusCheck reports the year as shared. Mouse input splits into a click that asks for
 * selection, a double click that opens the rename row on an already active tab, and a drag that
 * asks the YearTabDragHandler for mime data and reports the drag's end back to it. The rename row
 * is built on first use by ensureRenameRow and shown by setEditing; commitRename and cancelEditing
 * both close it through setEditing(false), which emits editingEnded. Drops are taken only from
 * other tabs and passed to the handler's dropYear.
 */
#include "FileTimelineTabView.h"

#include "ColorFromHex.h"
#include "ElidedName.h"
#include "LocalizationManager.h"
#include "PlainText.h"
#include "SymbolIcons.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace {

// Space on each side of the name inside the capsule; restingWidth adds it twice, so the capsule is
// 24 px wider than the shown name.
constexpr int capsuleHorizontalPadding = 12;
constexpr int capsuleVerticalPadding = 6;
constexpr int captionSpacing = 3;
// Height of every tab that is not editing; an editing tab is at least this tall.
constexpr int columnHeight = 45;
constexpr int renameRowSpacing = 4;

// Used both for the active capsule's fill and for the caption's pen, so the two always match.
QColor activeColor()
{
    return colorFromHex(u"CCE4EF");
}

} // namespace

FileTimelineTabView::FileTimelineTabView(const FileTimeline &timeline, bool isActive, QWidget *parent)
    : QWidget(parent), m_timeline(timeline), m_isActive(isActive), m_sharedStatus(new SharedStatusCheck(this))
{
    // The status check is keyed by year id; setTimeline re-keys it only when the id changes.
    m_sharedStatus->setYearId(m_timeline.id);
    connect(m_sharedStatus, &SharedStatusCheck::changed, this, [this] {
        // Inactive tabs skip updateGeometry because sizeHint counts the caption width only for the
        // active tab.
        if (m_isActive)
            updateGeometry(); // the caption may widen the tab
        update();
        updateAccessibleText();
    });
    // Drops are let in so other tabs can be dropped here to reorder; dropEvent and the drag
    // handlers filter what is accepted.
    setAcceptDrops(true);
    setAttribute(Qt::WA_Hover);
    // Fixed policy: the layout gives the tab exactly its sizeHint, which follows the name, the
    // caption and the rename row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Built from the full name and the shown, possibly shortened name from measuredName.
    setToolTip(ElidedName::toolTip(m_timeline.name, shownName()));

    // The rename row is made when editing first starts (ensureRenameRow): a
    // window with many years would otherwise build one per tab at start.
    LocalizationManager::bindTexts(this, [this] {
        // The caption and the accessible description come from localized strings, so size, paint
        // and accessible text are all refreshed together.
        updateGeometry();
        update();
        updateAccessibleText();
    });
}

void FileTimelineTabView::updateAccessibleText()
{
    // The caption is drawn under the active tab only; a screen reader hears
    // the shared state of every tab.
    setAccessibleName(m_timeline.name);
    // Cleared when not shared, so no stale shared text remains after the status flips.
    setAccessibleDescription(
        isShared() ? LocalizationManager::shared()->localizedString(TranslationKey::shared) : QString());
}

void FileTimelineTabView::ensureRenameRow()
{
    // Built once: m_renameField, m_confirmButton and m_cancelButton stay null until the first
    // edit, so code outside editing must check them first, as draftName and layoutRenameRow do.
    if (m_renameRow)
        return;
    m_renameRow = new QFrame(this);
    m_renameRow->setObjectName(QStringLiteral("renameRow"));
    m_renameRow->setStyleSheet(QStringLiteral("#renameRow { background: white; border-radius: 15px; }"));
    auto *shadow = new QGraphicsDropShadowEffect(m_renameRow);
    // 0.1 * 255 = 25.5, truncated to an alpha of 25.
    shadow->setColor(QColor(0, 0, 0, int(0.1 * 255)));
    shadow->setBlurRadius(2);
    shadow->setOffset(0, 1);
    m_renameRow->setGraphicsEffect(shadow);
    auto *row = new QHBoxLayout(m_renameRow);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(renameRowSpacing);

    m_renameField = new QLineEdit(m_renameRow);
    m_renameField->setObjectName(QStringLiteral("renameField"));
    m_renameField->setPlaceholderText(QStringLiteral("Year Name"));
    m_renameField->setFrame(false);
    m_renameField->setFont(nameFont());
    m_renameField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: black; border: none; }"));
    // Lets eventFilter see Escape before the line edit handles it.
    m_renameField->installEventFilter(this);
    // Each change of text resizes the field and enables or disables the confirm button.
    connect(m_renameField, &QLineEdit::textChanged, this, [this] { updateRenameControls(); });
    // Return and the confirm button both commit; commitRename's m_isEditing guard makes a second
    // trigger after the row closes do nothing.
    connect(m_renameField, &QLineEdit::returnPressed, this, &FileTimelineTabView::commitRename);

    auto makeButton = [this](const QString &symbol) {
        auto *button = new QToolButton(m_renameRow);
        button->setAutoRaise(true);
        button->setIcon(SymbolIcons::icon(symbol, Qt::black));
        button->setIconSize(QSize(16, 16));
        button->setCursor(Qt::ArrowCursor);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
        return button;
    };
    m_confirmButton = makeButton(QStringLiteral("checkmark.circle.fill"));
    m_confirmButton->setObjectName(QStringLiteral("confirmButton"));
    m_cancelButton = makeButton(QStringLiteral("xmark.circle.fill"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(m_confirmButton, &QToolButton::clicked, this, &FileTimelineTabView::commitRename);
    connect(m_cancelButton, &QToolButton::clicked, this, &FileTimelineTabView::cancelEditing);
    row->addWidget(m_renameField);
    row->addWidget(m_confirmButton);
    row->addWidget(m_cancelButton);
    // Stays hidden until setEditing(true) shows it.
    m_renameRow->hide();
}

QFont FileTimelineTabView::nameFont() const
{
    // Same 13 px size as the static overload, based on this widget's current font.
    return nameFont(QWidget::font());
}

QFont FileTimelineTabView::captionFont() const
{
    QFont font = QWidget::font();
    font.setPixelSize(10);
    return font;
}

void FileTimelineTabView::setTimeline(const FileTimeline &timeline)
{
    // Both comparisons are taken before the assignment overwrites the old year.
    const bool idChanged = timeline.id != m_timeline.id;
    const bool nameChanged = timeline.name != m_timeline.name;
    m_timeline = timeline;
    // measuredName notices the new name itself; here only the tool tip, accessible text, size and
    // paint need refreshing.
    if (nameChanged) {
        setToolTip(ElidedName::toolTip(m_timeline.name, shownName()));
        updateAccessibleText();
        updateGeometry();
        update();
    }
    if (idChanged)
        m_sharedStatus->setYearId(m_timeline.id);
}

void FileTimelineTabView::setActive(bool active)
{
    // An unchanged value returns early, so the strip may call this for every tab on each
    // selection.
    if (m_isActive == active)
        return;
    m_isActive = active;
    update();
}

void FileTimelineTabView::setSignedIn(bool signedIn)
{
    m_sharedStatus->setSignedIn(signedIn);
}

QString FileTimelineTabView::draftName() const
{
    // Empty before the first edit, when the field does not yet exist.
    return m_renameField ? m_renameField->text() : QString();
}

QString FileTimelineTabView::captionText() const
{
    // paintEvent draws no caption when this returns empty.
    if (m_isActive && isShared())
        return LocalizationManager::shared()->localizedString(TranslationKey::shared);
    return QString();
}

void FileTimelineTabView::selectIfInactive()
{
    // A click on the already selected tab emits nothing.
    if (!m_isActive)
        emit selectRequested(FileTimeline(m_timeline));
}

void FileTimelineTabView::beginEditingIfActive()
{
    // Rename on an inactive tab, whether by double click or context menu, does nothing.
    if (m_isActive)
        setEditing(true);
}

void FileTimelineTabView::checkSharedStatus()
{
    m_sharedStatus->check();
}

void FileTimelineTabView::setEditing(bool editing)
{
    // The early return makes repeated closes harmless and lets only a real switch to false emit
    // editingEnded.
    if (m_isEditing == editing)
        return;
    m_isEditing = editing;
    if (editing) {
        // The row is built before it is shown, and startEditing runs after show so the focus lands
        // on a visible field.
        ensureRenameRow();
        m_renameRow->show();
        startEditing();
    } else if (m_renameRow) {
        m_renameRow->hide();
    }
    // sizeHint differs between the two modes, so geometry is refreshed and the row re-centred on
    // every switch.
    updateGeometry();
    layoutRenameRow();
    update();
    if (!editing)
        emit editingEnded();
}

void FileTimelineTabView::startEditing()
{
    // Commit compares against this name rather than the live year, so a newer copy handed in
    // mid-edit does not change what counts as unchanged; needs the row built, as setEditing
    // ensures.
    m_originalName = m_timeline.name;
    m_renameField->setText(m_originalName);
    m_renameField->selectAll();
    updateRenameControls();
    m_renameField->setFocus(Qt::OtherFocusReason);
}

void FileTimelineTabView::commitRename()
{
    if (!m_isEditing)
        return;
    const QString trimmed = m_renameField->text().trimmed();
    // For example "  Work " over an original "Work" trims to "Work" and emits nothing; an
    // all-blank field also emits nothing.
    const bool rename = !trimmed.isEmpty() && trimmed != m_originalName;
    // The row closes and editingEnded fires before renameRequested, so receivers see the tab
    // already out of edit mode.
    setEditing(false);
    if (rename)
        emit renameRequested(FileTimeline(m_timeline), trimmed);
}

void FileTimelineTabView::cancelEditing()
{
    if (!m_isEditing)
        return;
    // Resetting the text first means draftName reports the untouched name after a cancel.
    m_renameField->setText(m_originalName);
    setEditing(false);
}

void FileTimelineTabView::updateRenameControls()
{
    m_confirmButton->setEnabled(!m_renameField->text().trimmed().isEmpty());
    // The field is as wide as its text, so it grows while the user types.
    const QFontMetrics metrics(m_renameField->font());
    const QString shown = m_renameField->text().isEmpty() ? m_renameField->placeholderText() : m_renameField->text();
    // With empty text the placeholder is measured so the field keeps a width; 8 px is added to the
    // measured advance.
    m_renameField->setFixedWidth(metrics.horizontalAdvance(shown) + 8);
    updateGeometry();
    layoutRenameRow();
}

void FileTimelineTabView::layoutRenameRow()
{
    // The rename row sits at the top of the tab, centred.
    if (!m_renameRow)
        return;
    const QSize row = m_renameRow->sizeHint();
    // A 200 px tab with a 140 px row puts the row at x 30; a 100 px tab gives -20, clamped to 0.
    m_renameRow->setGeometry(std::max(0, (width() - row.width()) / 2), 0, row.width(), row.height());
}

void FileTimelineTabView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutRenameRow();
}

const FileTimelineTabView::MeasuredName &FileTimelineTabView::measuredName() const
{
    const QFont font = nameFont();
    // Rebuilt only when name or font differ from the cached pair, so repeated paints reuse the
    // prepared QStaticText; the returned reference is valid until the next rebuild.
    if (!m_measuredName || m_measuredName->name != m_timeline.name || m_measuredName->font != font) {
        const QFontMetrics metrics(font);
        const QString shown = ElidedName::elided(m_timeline.name, font, ElidedName::maximumTabWidth);
        QStaticText text(shown);
        // Plain text: no mnemonic, no markup.
        text.setTextFormat(Qt::PlainText);
        text.prepare(QTransform(), font);
        m_measuredName = MeasuredName{m_timeline.name, font, shown, restingWidth(m_timeline.name, metrics), text};
    }
    return *m_measuredName;
}

QString FileTimelineTabView::shownName() const
{
    return measuredName().shown;
}

QRect FileTimelineTabView::capsuleRect() const
{
    // Centred horizontally at the top; height is the name's line height plus 6 px above and below.
    // A 120 px tab with an 80 px resting width gives x 20.
    const MeasuredName &measured = measuredName();
    const int width = measured.restingWidth;
    const int height = QFontMetrics(measured.font).height() + 2 * capsuleVerticalPadding;
    return QRect((this->width() - width) / 2, 0, width, height);
}

int FileTimelineTabView::restingWidth(const QString &name, const QFontMetrics &nameMetrics)
{
    // A name narrower than the limit is shown whole: one measurement instead
    // of two (the strip measures every year's name).
    if (!name.contains(QChar(0x9c))) {
        const int whole = nameMetrics.horizontalAdvance(name);
        if (whole < ElidedName::maximumTabWidth)
            return whole + 2 * capsuleHorizontalPadding;
    }
    const QString shown = nameMetrics.elidedText(name, Qt::ElideMiddle, ElidedName::maximumTabWidth);
    return nameMetrics.horizontalAdvance(shown) + 2 * capsuleHorizontalPadding;
}

QFont FileTimelineTabView::nameFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(13);
    return font;
}

QSize FileTimelineTabView::sizeHint() const
{
    if (m_isEditing) {
        // The row exists here because setEditing builds it before setting m_isEditing's effects.
        const QSize row = m_renameRow->sizeHint();
        return QSize(row.width() + 4, std::max(columnHeight, row.height() + 4));
    }
    const int capsuleWidth = measuredName().restingWidth;
    const QFontMetrics captionMetrics(captionFont());
    const int captionWidth =
        captionMetrics.horizontalAdvance(LocalizationManager::shared()->localizedString(TranslationKey::shared));
    // Width is the capsule's, or the caption's if wider on the active shared tab; height is always
    // columnHeight.
    return QSize(std::max(capsuleWidth, m_isActive && isShared() ? captionWidth : 0), columnHeight);
}

void FileTimelineTabView::paintEvent(QPaintEvent *)
{
    // Only the rename row is visible while editing.
    if (m_isEditing)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect capsule = capsuleRect();
    if (m_isActive) {
        QPainterPath path;
        // Half the height, capped at 100, so the capsule's ends are full semicircles.
        const qreal radius = std::min<qreal>(100, capsule.height() / 2.0);
        path.addRoundedRect(QRectF(capsule), radius, radius);
        painter.fillPath(path, activeColor());
    }
    const MeasuredName &measured = measuredName();
    painter.setFont(measured.font);
    painter.setPen(Qt::black);
    const QSizeF textSize = measured.text.size();
    // The prepared text is centred in the capsule by its own measured size.
    painter.drawStaticText(QPointF(capsule.x() + (capsule.width() - textSize.width()) / 2,
                                   capsule.y() + (capsule.height() - textSize.height()) / 2),
                           measured.text);

    const QString caption = captionText();
    if (!caption.isEmpty()) {
        painter.setFont(captionFont());
        painter.setPen(activeColor());
        const QFontMetrics captionMetrics(captionFont());
        // QRect::bottom() is the last pixel row, so +1 starts just below it, then captionSpacing
        // more.
        const QRect captionRect(0, capsule.bottom() + 1 + captionSpacing, width(), captionMetrics.height());
        painter.drawText(captionRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, caption);
    }
}

void FileTimelineTabView::mousePressEvent(QMouseEvent *event)
{
    if (m_isEditing || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Press position and whether it fell inside the capsule are read later by release and by
    // startDrag for the hot spot.
    m_pressPos = event->position().toPoint();
    m_pressInCapsule = capsuleRect().contains(m_pressPos);
    m_dragStarted = false;
    event->accept();
}

void FileTimelineTabView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_isEditing || !(event->buttons() & Qt::LeftButton) || m_dragStarted) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Movement below the platform's drag distance is ignored; m_dragStarted stops a second drag
    // within the same press.
    if ((event->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance())
        return;
    m_dragStarted = true;
    startDrag();
}

void FileTimelineTabView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_isEditing || event->button() != Qt::LeftButton || m_dragStarted) {
        // After a drag, the release only clears the flag and selects nothing.
        m_dragStarted = false;
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // A click selects at once: the tab is highlighted in the next frame and
    // the year's cards are asked for without waiting to see whether a double
    // click follows (which, on a tab inactive at its press, does nothing more).
    if (m_pressInCapsule && capsuleRect().contains(event->position().toPoint()) && !m_isActive) {
        // Selection needs press and release both inside the capsule of an inactive tab; the
        // release time feeds the double-click test.
        m_selectedByClick = true;
        m_selectingClickTime = event->timestamp();
        selectIfInactive();
    }
    event->accept();
}

void FileTimelineTabView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (m_isEditing || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // A double click whose first click selected the tab (it was inactive at
    // its first press) starts no edit. The toolkit makes a double click of two
    // presses within the interval, so the first click's release is closer.
    const bool selectedByFirstClick =
        m_selectedByClick && event->timestamp() - m_selectingClickTime < ulong(QApplication::doubleClickInterval());
    // With a 400 ms interval, a selecting release at t 1000 and the double click at t 1250 give
    // 250 < 400, so no edit starts.
    if (capsuleRect().contains(event->position().toPoint()) && !selectedByFirstClick)
        beginEditingIfActive();
    event->accept();
}

QMenu *FileTimelineTabView::createContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    LocalizationManager *texts = LocalizationManager::shared();
    QAction *rename = menu->addAction(escapeMnemonic(texts->localizedString(TranslationKey::renameYear)));
    connect(rename, &QAction::triggered, this, &FileTimelineTabView::beginEditingIfActive);
    menu->addSeparator();
    QAction *share = menu->addAction(escapeMnemonic(texts->localizedString(TranslationKey::shareYear)));
    // The year is copied when the action fires, not when the menu was built.
    connect(share, &QAction::triggered, this, [this] { emit shareRequested(FileTimeline(m_timeline)); });
    return menu;
}

void FileTimelineTabView::contextMenuEvent(QContextMenuEvent *event)
{
    if (m_isEditing) {
        QWidget::contextMenuEvent(event);
        return;
    }
    QMenu *menu = createContextMenu(this);
    // popup returns at once and nothing else owns the menu, so it deletes itself on close.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

bool FileTimelineTabView::acceptsYearDrag(const QMimeData *mime, const QObject *source)
{
    // The format alone is not enough: a drop from another application has a null source and is
    // refused.
    return mime && mime->hasFormat(QString::fromLatin1(yearIdMimeType))
        && qobject_cast<const FileTimelineTabView *>(source) != nullptr;
}

void FileTimelineTabView::dragEnterEvent(QDragEnterEvent *event)
{
    if (acceptsYearDrag(event->mimeData(), event->source()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileTimelineTabView::dragMoveEvent(QDragMoveEvent *event)
{
    if (acceptsYearDrag(event->mimeData(), event->source()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileTimelineTabView::dropEvent(QDropEvent *event)
{
    if (!acceptsYearDrag(event->mimeData(), event->source())) {
        event->ignore();
        return;
    }
    // Without a handler, or when dropYear reports no move, the drop is ignored so the drag ends
    // without a move.
    const bool moved = m_dragHandler && m_dragHandler->dropYear(m_timeline);
    if (moved)
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileTimelineTabView::startDrag()
{
    YearTabDragHandler *handler = m_dragHandler;
    QMimeData *mime = handler ? handler->dragProvider(m_timeline) : nullptr;
    // No handler or no data means no drag; m_dragStarted stays set until the release clears it.
    if (!mime)
        return;
    QPointer<FileTimelineTabView> guard(this);
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    // The picture is the tab as currently drawn, held at the point where it was pressed.
    drag->setPixmap(grab());
    drag->setHotSpot(m_pressPos);
    // The end of the drag, wherever it ended, is reported to the handler kept
    // above: the tab may be gone by the time the drag loop returns.
    drag->exec(Qt::MoveAction);
    // The local copy is used because this tab may have been deleted during exec.
    handler->endYearDrag();
    if (guard)
        guard->m_dragStarted = false;
}

void FileTimelineTabView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each time the tab comes on screen (the wide layout coming back, too),
    // not when the window system shows the window again.
    if (!event->spontaneous())
        checkSharedStatus();
}

bool FileTimelineTabView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_renameField && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        // Escape cancels and is consumed; all other events go on to the base filter.
        cancelEditing();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
