#pragma once

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "LayoutBreakpoint.h"
#include "SettingsTab.h"
#include "YearTabDragHandler.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QWidget>
#include <chrono>
#include <optional>

class AddCardButton;
class ContentSceneView;
class ContentStateView;
class FileSystemDataManager;
class QDialog;
class QGraphicsScene;
class QMimeData;
class SavingToast;
class ScrollCatcher;
class SettingsView;
class SharingController;
class SupabaseManager;
class TopBarView;
class VerticalCardStack;
class WeekFileExchange;

// The main window's content. It owns the window's navigation state (the selected
// year, the front card, the sheets) and keeps it in step with the store, and it
// lays out the content: the scene of clouds, cards and grain (ContentSceneView),
// and over it as ordinary widgets the content states, the add-card button, the
// saving notice and the top bar with the year tabs or picker and the year menu.
//
// For the card stack and the decorations: sceneView() gives the scene (its
// scene()); its rect always equals the view (sceneSizeChanged); z values are in
// SceneLayers.h. The stack reads currentIndex() and reports drags back through
// setCurrentIndex(); isMobileWidth() picks its spacing.
//
// Left to the card stack, the card view and the week files (declared here, bodies
// filled in with them):
//   setupCardStack()               adds the stack to the scene at SceneLayers::Cards
//   presentNewWeekPicker(year)     the new-card sheet's week picker for a selected
//                                  year; its callbacks are focusNewCard() and
//                                  applyYearChange()
//   importWeekFile(year)           the open panel of the upload command
//   exportWeekWithSavePanel(card)  the save panel of the download command
//   handleWeekFileDrop(urls)       files dropped on the window
class ContentView : public QWidget, public YearTabDragHandler
{
    Q_OBJECT

public:
    enum class ContentState { LoadingYears, LoadingCards, EmptyCards, Cards, NoYearSelected, Welcome };
    Q_ENUM(ContentState)

    // After an accepted scroll or arrow-key step, further steps are ignored for this long.
    static constexpr std::chrono::milliseconds defaultScrollCooldownDuration{300};
    // A card made in the week picker comes to the front this long after it was saved.
    static constexpr std::chrono::milliseconds defaultNewCardFocusDelay{100};
    static constexpr QSize newCardErrorSheetSize{300, 200};

    explicit ContentView(FileSystemDataManager *store, QWidget *parent = nullptr);
    ~ContentView() override;

    // The view of the scene.
    ContentSceneView *sceneView() const { return m_sceneView; }

    // Navigation state.
    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    std::optional<FileTimeline> selectedYear() const { return m_selectedYear; }
    bool isMobileWidth() const { return LayoutBreakpoint::isNarrow(width()); }
    ContentState contentState() const { return m_contentState; }

    bool scrollCooldownActive() const { return m_scrollCooldownActive; }
    void setScrollCooldownDuration(std::chrono::milliseconds duration) { m_scrollCooldownDuration = duration; }
    void setNewCardFocusDelay(std::chrono::milliseconds delay) { m_newCardFocusDelay = delay; }

    SettingsTab settingsSelectedTab() const { return m_settingsSelectedTab; }
    std::optional<FileTimeline> timelineToShare() const { return m_timelineToShare; }
    std::optional<FileTimeline> draggedYear() const { return m_draggedYear; }
    std::optional<QUuid> timelineToRename() const { return m_timelineToRename; }
    bool dropHover() const { return m_dropHover; }
    bool showingSettings() const;
    bool showingNewCardSheet() const;
    SharingController *sharingController() const { return m_sharing; }
    QDialog *newCardSheet() const;

    // The laid-over widgets.
    TopBarView *topBar() const { return m_topBar; }
    AddCardButton *addCardButton() const { return m_addCardButton; }
    SavingToast *savingToast() const { return m_savingToast; }
    VerticalCardStack *cardStack() const { return m_cardStack; }

public slots:
    // Window state and navigation.
    void autoSelectFirstYear();
    void handleScroll(double delta);
    void endScrollCooldown();
    void focusNewCard(const CardFileContent &card);
    void applyYearChange(const FileTimeline &year);
    void handleOpenSettings();
    void reconcileCurrentIndex(const QList<CardFileContent> &oldCards, const QList<CardFileContent> &newCards);
    void focusCard(int index);
    void openSharingSettings();
    // The add-card buttons: the new-card sheet, or the error text without a year.
    void showNewCardSheet();

    // Years.
    void selectYear(const FileTimeline &year);
    void showAddYearAlert();
    void showCreateFirstYearAlert();
    void createYearFromAlert(const std::optional<QString> &name);
    void selectCreatedYear(const std::optional<FileTimeline> &year);
    void requestRenameYear(const FileTimeline &year);
    void deleteYear(const FileTimeline &year);
    void handleYearDeleted(bool deleted);
    void openSettingsFromMenu();
    void renameYear(const FileTimeline &year, const QString &newName);
    void applyRenamedYear(const std::optional<FileTimeline> &year);
    void shareYear(const FileTimeline &year);

    // Reordering years by dragging their tabs.
    QMimeData *dragProvider(const FileTimeline &year) override;
    void endYearDrag() override;
    bool dropYear(const FileTimeline &target) override;

    // The three menu commands.
    void handleUploadWeekFileCommand();
    void exportCurrentWeek();

    // Filled in with the card stack, the week picker and the week files.
    void setupCardStack();
    void presentNewWeekPicker(const FileTimeline &year);
    void importWeekFile(const FileTimeline &year);
    void exportWeekWithSavePanel(const CardFileContent &card);
    void handleWeekFileDrop(const QList<QUrl> &urls);

signals:
    void currentIndexChanged(int index);
    void selectedYearChanged();
    void contentStateChanged(ContentState state);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void setSelectedYear(const std::optional<FileTimeline> &year);
    void presentSettings();
    std::optional<QString> askYearName(const QString &prefill);
    void handleTimelinesChanged();
    void handleCardsChanged();
    void refreshContentState();
    void refreshTopBar();
    void layoutOverlays();
    void setDropHover(bool hovering);

    FileSystemDataManager *m_store;
    SupabaseManager *m_supabase;
    SharingController *m_sharing = nullptr;
    QGraphicsScene *m_scene = nullptr;
    ContentSceneView *m_sceneView = nullptr;
    ScrollCatcher *m_scrollCatcher = nullptr;
    ContentStateView *m_stateView = nullptr;
    AddCardButton *m_addCardButton = nullptr;
    SavingToast *m_savingToast = nullptr;
    TopBarView *m_topBar = nullptr;
    VerticalCardStack *m_cardStack = nullptr;
    WeekFileExchange *m_weekFiles = nullptr;

    std::optional<FileTimeline> m_selectedYear;
    int m_currentIndex = 0;
    std::optional<QUuid> m_timelineToRename;
    // The year whose cards the store was asked for when the view was made,
    // before any year was selected.
    std::optional<QUuid> m_yearReadAhead;
    bool m_scrollCooldownActive = false;
    std::chrono::milliseconds m_scrollCooldownDuration = defaultScrollCooldownDuration;
    std::chrono::milliseconds m_newCardFocusDelay = defaultNewCardFocusDelay;
    SettingsTab m_settingsSelectedTab = SettingsTab::General;
    std::optional<FileTimeline> m_timelineToShare;
    bool m_dropHover = false;
    std::optional<FileTimeline> m_draggedYear;
    QPointer<SettingsView> m_settingsView;
    QPointer<QDialog> m_newCardSheet;

    ContentState m_contentState = ContentState::LoadingYears;
    QList<QUuid> m_shownTimelineIds;
    QList<CardFileContent> m_shownCards;
    bool m_appeared = false;
};
