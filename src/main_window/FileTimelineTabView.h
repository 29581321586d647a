#pragma once

#include "FileTimeline.h"
#include "SharedStatusCheck.h"
#include "YearTabDragHandler.h"

#include <QFont>
#include <QPointer>
#include <QStaticText>
#include <QWidget>
#include <functional>
#include <optional>

class QFontMetrics;
class QFrame;
class QLineEdit;
class QMenu;
class QMimeData;
class QToolButton;

// One year tab of the wide top bar: a capsule with the year's name (light blue
// when it is the selected year) over a small "Shared" caption. The active tab is
// renamed in place (double click, or Rename Year in its context menu); the
// context menu also offers Share Year. Tabs are dragged onto one another to
// reorder the years.
//
// A tab lives as long as its year: the strip keeps one per year id and hands it
// the year's latest copy, so an edit under way survives changes of the list.
class FileTimelineTabView : public QWidget
{
    Q_OBJECT

public:
    // The drag of a tab carries the year id (upper-case UUID text) in this type.
    static constexpr const char *yearIdMimeType = "application/x-plenwick-year-id";

    using SharedStatusLookup = SharedStatusCheck::Lookup;

    FileTimelineTabView(const FileTimeline &timeline, bool isActive, QWidget *parent = nullptr);

    const FileTimeline &timeline() const { return m_timeline; }
    void setTimeline(const FileTimeline &timeline);
    bool isActive() const { return m_isActive; }
    void setActive(bool active);

    void setSignedIn(bool signedIn);
    void setSharedStatusLookup(SharedStatusLookup lookup) { m_sharedStatus->setLookup(std::move(lookup)); }
    // Who gives the data of a drag of this tab and takes drops on it; without
    // one the tab starts no drag and refuses drops.
    void setDragHandler(YearTabDragHandler *handler) { m_dragHandler = handler; }

    bool isEditing() const { return m_isEditing; }
    QString draftName() const;
    bool isShared() const { return m_sharedStatus->isShared(); }
    bool isCheckingSharedStatus() const { return m_sharedStatus->isChecking(); }
    // The caption under the capsule: the shared text or empty.
    QString captionText() const;
    // The name as the tab shows it: cut in the middle when it is very long.
    QString shownName() const;

    // Handlers.
    void selectIfInactive();
    void beginEditingIfActive();
    void checkSharedStatus();
    void startEditing();
    void commitRename();
    void cancelEditing();

    // The context menu as the tab shows it (caller owns it).
    QMenu *createContextMenu(QWidget *parent);
    QRect capsuleRect() const;

    // Drops of year tabs are taken only from tabs of this program.
    static bool acceptsYearDrag(const QMimeData *mime, const QObject *source);

    // The width of a tab that shows its name and no caption (the width of
    // every tab but the active one of a shared year), from the metrics of
    // nameFont(); the strip places tabs it has not made by it.
    static int restingWidth(const QString &name, const QFontMetrics &nameMetrics);
    // The font of the name, from the tab's own font.
    static QFont nameFont(const QFont &base);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // Each carries a copy of the tab's year as it is when the signal is sent (a
    // receiver may hand the tab a newer copy while later receivers still run).
    void selectRequested(const FileTimeline &year);
    void renameRequested(const FileTimeline &year, const QString &newName);
    void shareRequested(const FileTimeline &year);
    // The rename row closed (committed or cancelled).
    void editingEnded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setEditing(bool editing);
    void updateRenameControls();
    void ensureRenameRow();
    void layoutRenameRow();
    void startDrag();
    QFont nameFont() const;
    QFont captionFont() const;
    // Name and shared state as assistive technologies read them.
    void updateAccessibleText();

    // The name as shown and the capsule's width, measured once per name and font:
    // the decorations repaint the tabs many times a second, and shaping the text
    // again for each frame would cost more than painting it.
    struct MeasuredName
    {
        QString name;
        QFont font;
        QString shown;
        int restingWidth = 0;
        QStaticText text; // the shown name, laid out for the font
    };
    const MeasuredName &measuredName() const;

    FileTimeline m_timeline;
    mutable std::optional<MeasuredName> m_measuredName;
    bool m_isActive = false;
    bool m_isEditing = false;
    QString m_originalName;
    SharedStatusCheck *m_sharedStatus;
    YearTabDragHandler *m_dragHandler = nullptr;

    // Clicks: a click on an inactive tab selects it at once; a double click
    // edits only a tab that was active at its first press, not one that its
    // first click selected (event time of that click's release).
    bool m_selectedByClick = false;
    ulong m_selectingClickTime = 0;
    bool m_pressInCapsule = false;
    bool m_dragStarted = false;
    QPoint m_pressPos;

    QFrame *m_renameRow = nullptr;
    QLineEdit *m_renameField = nullptr;
    QToolButton *m_confirmButton = nullptr;
    QToolButton *m_cancelButton = nullptr;
};
