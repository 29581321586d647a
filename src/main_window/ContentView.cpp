/*
 * Shows the window's main content and keeps it in step with the file store: a graphics scene
 * holding the card stack, with the state overlay, add-card button, saving notice and top bar laid
 * over it. The view keeps its own copy of the selected year and the index of the front card; store
 * signals update that copy, the baselines of shown year ids and card ids, and the content state.
 * User actions from the top bar, tabs, menus, wheel, keys and file drops become store calls, and
 * the store's callbacks come back through QPointer guards. The constructor may start reading the
 * first year's cards early; the year itself is selected on the first show or when the years finish
 * loading.
 */
#include "ContentView.h"

#include "AddCardButton.h"
#include "CardFaceStyle.h"
#include "CardSaveCoordinator.h"
#include "ContentSceneView.h"
#include "ContentStateView.h"
#include "Dialogs.h"
#include "FileSystemDataManager.h"
#include "FileTimelineTabView.h"
#include "LocalizationManager.h"
#include "MainWindowLog.h"
#include "NewWeekPickerView.h"
#include "PoolTask.h"
#include "SavingToast.h"
#include "SceneDecorations.h"
#include "SceneLayers.h"
#include "ScrollCatcher.h"
#include "SettingsView.h"
#include "SharingController.h"
#include "SupabaseManager.h"
#include "SymbolIcons.h"
#include "TimelineDropDelegateImplementation.h"
#include "TopBarView.h"
#include "UuidText.h"
#include "VerticalCardStack.h"
#include "WeekFileExchange.h"
#include "YearPickerButton.h"
#include "YearTabStrip.h"

#include <QDialog>
#include <QDragEnterEvent>
#include <QGraphicsScene>
#include <QLabel>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace {

// Keeps the store's order, so comparing two results also catches a reordering of the years, not
// only years added or removed.
QList<QUuid> idsOf(const QList<FileTimeline> &timelines)
{
    QList<QUuid> ids;
    ids.reserve(timelines.size());
    for (const FileTimeline &timeline : timelines)
        ids.append(timeline.id);
    return ids;
}

// Compares ids position by position: [A, B] and [B, A] differ, while a list whose cards changed
// only in content counts as the same.
bool sameIds(const QList<CardFileContent> &a, const QList<CardFileContent> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id)
            return false;
    return true;
}

// Equality of years compares ids only; a refreshed copy must differ in nothing.
bool sameRecord(const FileTimeline &a, const FileTimeline &b)
{
    return a.id == b.id && a.name == b.name && a.path == b.path && a.year == b.year && a.language == b.language
        && a.displayOrder == b.displayOrder;
}

// Shorthand for the shared localization manager that every alert and label text here comes from.
LocalizationManager *texts()
{
    return LocalizationManager::shared();
}

// The state view shows the window's content states one to one.
static_assert(int(ContentStateView::State::LoadingYears) == int(ContentView::ContentState::LoadingYears));
static_assert(int(ContentStateView::State::LoadingCards) == int(ContentView::ContentState::LoadingCards));
static_assert(int(ContentStateView::State::EmptyCards) == int(ContentView::ContentState::EmptyCards));
static_assert(int(ContentStateView::State::Cards) == int(ContentView::ContentState::Cards));
static_assert(int(ContentStateView::State::NoYearSelected) == int(ContentView::ContentState::NoYearSelected));
static_assert(int(ContentStateView::State::Welcome) == int(ContentView::ContentState::Welcome));

} // namespace

// Order matters here: the scene and scene view come first because the card stack and decorations
// go into them, and the state view and add-card button must exist before the closing
// refreshContentState call reaches them.
ContentView::ContentView(FileSystemDataManager *store, QWidget *parent)
    : QWidget(parent), m_store(store), m_supabase(SupabaseManager::shared())
{
    setAcceptDrops(true);
    setFocusPolicy(Qt::NoFocus);
    // The years are known already (the launch waited for them): the year that
    // will be selected when the window shows is read while it is set up.
    if (!m_store->isLoadingTimelines() && !m_store->timelines().isEmpty()) {
        const FileTimeline first = m_store->timelines().constFirst();
        // The card stack made below shows the front card first and asks for
        // the rest once it has painted it.
        m_store->setFrontCardFirst(true);
        m_store->loadCards(first);
        // The selected year stays empty until the first show; this id lets autoSelectFirstYear
        // skip a second loadCards call for the same year.
        m_yearReadAhead = first.id;
    }
    // The drawn symbols (the add-card button's among them) are built once, on
    // another thread while the window is put together.
    PoolTask::start([] { SymbolIcons::has(QStringLiteral("plus")); });

    // Owned by this view; the card stack and the scene decorations are both added to it.
    m_scene = new QGraphicsScene(this);
    // The cards move on every frame of a step and a year brings a new set of
    // them: a spatial index would be rebuilt again and again for a few hundred
    // items that are cheaper to go through.
    m_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    m_sceneView = new ContentSceneView(m_scene, this);
    // Wheel steps and the scene view's key steps both go through handleScroll, so they share one
    // cooldown.
    m_scrollCatcher = new ScrollCatcher(m_sceneView);
    connect(m_scrollCatcher, &ScrollCatcher::scrolled, this, &ContentView::handleScroll);
    connect(m_sceneView, &ContentSceneView::keyStepRequested, this, &ContentView::handleScroll);
    connect(m_sceneView, &ContentSceneView::windowFilesDropped, this, &ContentView::handleWeekFileDrop);
    connect(m_sceneView, &ContentSceneView::windowDropHoverChanged, this, &ContentView::setDropHover);

    // Back to front over the scene: content states, add-card button, saving
    // notice, top bar.
    m_stateView = new ContentStateView(this);
    connect(m_stateView, &ContentStateView::createFirstYearClicked, this, &ContentView::showCreateFirstYearAlert);
    connect(m_stateView, &ContentStateView::signInToShareClicked, this, &ContentView::openSharingSettings);
    connect(m_stateView, &ContentStateView::addFirstCardClicked, this, &ContentView::showNewCardSheet);

    m_addCardButton = new AddCardButton(this);
    connect(m_addCardButton, &AddCardButton::clicked, this, &ContentView::showNewCardSheet);

    m_savingToast = new SavingToast(this);

    m_topBar = new TopBarView(this);
    connect(m_topBar, &TopBarView::yearChosen, this, &ContentView::selectYear);
    connect(m_topBar, &TopBarView::addYearRequested, this, &ContentView::showAddYearAlert);
    connect(m_topBar, &TopBarView::renameYearRequested, this, &ContentView::requestRenameYear);
    connect(m_topBar, &TopBarView::deleteYearRequested, this, &ContentView::deleteYear);
    connect(m_topBar, &TopBarView::settingsRequested, this, &ContentView::openSettingsFromMenu);
    YearTabStrip *strip = m_topBar->tabStrip();
    connect(strip, &YearTabStrip::selectRequested, this, &ContentView::selectYear);
    connect(strip, &YearTabStrip::renameRequested, this, &ContentView::renameYear);
    connect(strip, &YearTabStrip::shareRequested, this, &ContentView::shareYear);
    strip->setDragHandler(this);
    // After renaming on a tab, the arrow keys step through the cards again.
    connect(strip, &YearTabStrip::editingEnded, this, [this] { m_sceneView->setFocus(Qt::OtherFocusReason); });
    // Whether a year is shared is asked of the backend only for a signed-in user.
    m_sharing = new SharingController(m_store, m_supabase, this);
    // The QPointer guard turns a lookup made after the sharing controller is gone into a no-op; in
    // that case the reply is never called.
    const auto lookUpSharedStatus = [guard = QPointer<SharingController>(m_sharing)](
                                        const QUuid &yearId, std::function<void(std::optional<bool>)> reply) {
        if (guard)
            guard->lookUpSharedStatus(yearId, std::move(reply));
    };
    strip->setSharedStatusLookup(lookUpSharedStatus);
    m_topBar->yearPicker()->setSharedStatusLookup(lookUpSharedStatus);
    // After a year is shared, its tab checks its status again, and so does the year picker when
    // the shared year is the selected one.
    connect(m_sharing, &SharingController::timelineShared, this, [this](const QUuid &id) {
        if (FileTimelineTabView *tab = m_topBar->tabStrip()->tab(id))
            tab->checkSharedStatus();
        if (m_selectedYear && m_selectedYear->id == id)
            m_topBar->yearPicker()->checkSharedStatus();
    });
    // Sets the current sign-in state now; the connection below keeps it current afterwards.
    strip->setSignedIn(m_supabase->isAuthenticated());
    m_topBar->yearPicker()->setSignedIn(m_supabase->isAuthenticated());
    connect(m_supabase, &SupabaseManager::isAuthenticatedChanged, this, [this] {
        m_topBar->tabStrip()->setSignedIn(m_supabase->isAuthenticated());
        m_topBar->yearPicker()->setSignedIn(m_supabase->isAuthenticated());
    });

    connect(m_store, &FileSystemDataManager::timelinesChanged, this, &ContentView::handleTimelinesChanged);
    connect(m_store, &FileSystemDataManager::selectedTimelineCardsChanged, this, &ContentView::handleCardsChanged);
    // When the years finish loading, a year is picked before the state is worked out, so the
    // content goes straight to loading cards rather than stopping at the no-year text.
    connect(m_store, &FileSystemDataManager::isLoadingTimelinesChanged, this, [this] {
        if (!m_store->isLoadingTimelines())
            autoSelectFirstYear();
        refreshContentState();
    });
    connect(m_store, &FileSystemDataManager::isLoadingCardsChanged, this, &ContentView::refreshContentState);
    connect(m_store, &FileSystemDataManager::isLoadingMoreCardsChanged, this, &ContentView::refreshContentState);
    connect(m_store, &FileSystemDataManager::showingSavingIndicatorChanged, this,
            [this] { m_savingToast->setShowing(m_store->showingSavingIndicator()); });
    // A year change that would put two cards into one week changes nothing; the alert names the week.
    connect(m_store, &FileSystemDataManager::yearChangeClashed, this, [this](const QUuid &, int, int weekOfYear) {
        Dialogs::current().alert(window(), texts()->localizedString(TranslationKey::yearNotChanged),
                                 texts()->localizedString(TranslationKey::yearChangeWeekClash, qint64(weekOfYear)));
    });
    // Baselines for change detection: handleTimelinesChanged and handleCardsChanged compare the
    // store's new lists against these.
    m_shownTimelineIds = idsOf(m_store->timelines());
    m_shownCards = m_store->selectedTimelineCards();

    LocalizationManager::bindTexts(this, [this] { refreshContentState(); });

    // The card stack must exist before the decorations ask for its opaque rectangles; the lambda
    // still returns an empty list if it is missing.
    setupCardStack();
    SceneDecorations::install(m_scene, m_sceneView,
                              [this] { return m_cardStack ? m_cardStack->opaqueSceneRects() : QList<QRect>(); });
    refreshTopBar();
    refreshContentState();
    layoutOverlays();
}

ContentView::~ContentView() = default;

// Navigation state --------------------------------------------------------------

void ContentView::setCurrentIndex(int index)
{
    // Emits only on a real change. This also ends the loop with the card stack, whose own
    // currentIndexChanged is connected back to this method.
    if (m_currentIndex == index)
        return;
    m_currentIndex = index;
    emit currentIndexChanged(index);
}

void ContentView::setSelectedYear(const std::optional<FileTimeline> &year)
{
    // Always emits and refreshes, even when the same year is set again, so callers can use it to
    // push a refreshed copy of a year.
    m_selectedYear = year;
    emit selectedYearChanged();
    refreshTopBar();
    refreshContentState();
}

void ContentView::autoSelectFirstYear()
{
    // Runs only while nothing is selected, so it never replaces a year the user chose.
    if (m_selectedYear)
        return;
    const QList<FileTimeline> timelines = m_store->timelines();
    if (timelines.isEmpty())
        return;
    const FileTimeline first = timelines.constFirst();
    qCInfo(lcMainWindow).noquote() << QStringLiteral("ContentView: Automatically selecting first year: ") + first.name;
    // The store starts reading while the year tabs are brought up to date,
    // unless it is reading this year already since the view was made.
    const bool readAhead = m_yearReadAhead == first.id && m_store->idOfCurrentlyLoadedCards() == first.id;
    m_yearReadAhead.reset();
    if (!readAhead)
        m_store->loadCards(first);
    setSelectedYear(first);
    setCurrentIndex(0);
}

void ContentView::handleScroll(double delta)
{
    // Deltas that arrive during the cooldown are dropped, not queued, so one gesture moves at most
    // one card per cooldown period.
    if (m_scrollCooldownActive)
        return;
    // Small movements do nothing: a delta of 0.8 is ignored, while 3 or -3 makes a step.
    if (std::isnan(delta) || std::abs(delta) <= 1.0)
        return;
    const int count = int(m_store->selectedTimelineCards().size());
    if (count == 0)
        return;
    // A positive delta (wheel away from the user, down arrow) steps to the lower index.
    const int target = delta > 0 ? std::max(m_currentIndex - 1, 0) : std::min(m_currentIndex + 1, count - 1);
    if (target != m_currentIndex)
        setCurrentIndex(target);
    m_scrollCooldownActive = true;
    QTimer::singleShot(m_scrollCooldownDuration, this, &ContentView::endScrollCooldown);
}

void ContentView::endScrollCooldown()
{
    m_scrollCooldownActive = false;
}

void ContentView::focusNewCard(const CardFileContent &card)
{
    const QUuid id = card.id;
    // The store's list is read only after the delay; if the new id is not in it by then, the index
    // falls back to 0, the first card.
    QTimer::singleShot(m_newCardFocusDelay, this, [this, id] {
        const QList<CardFileContent> cards = m_store->selectedTimelineCards();
        int index = 0;
        for (int i = 0; i < cards.size(); ++i) {
            if (cards[i].id == id) {
                index = i;
                break;
            }
        }
        setCurrentIndex(index);
        qCInfo(lcMainWindow).noquote() << QStringLiteral("New card created/imported: ") + uuidText(id)
                + QStringLiteral(". Attempting to focus. New index: ") + QString::number(m_currentIndex);
    });
}

// The store's record for the id is preferred over the picker's copy, so the selection carries the
// store's current name and order.
void ContentView::applyYearChange(const FileTimeline &year)
{
    std::optional<FileTimeline> refreshed;
    for (const FileTimeline &timeline : m_store->timelines()) {
        if (timeline.id == year.id) {
            refreshed = timeline;
            break;
        }
    }
    if (refreshed) {
        setSelectedYear(refreshed);
        qCInfo(lcMainWindow).noquote() << QStringLiteral("ContentView selectedYear updated to: ") + refreshed->name
                + QStringLiteral(" with year ") + QString::number(refreshed->year);
    } else {
        setSelectedYear(year);
        qCInfo(lcMainWindow).noquote()
            << QStringLiteral("ContentView could not find refreshed year in FSDM, using picker's version for year ")
                + QString::number(year.year) + QStringLiteral(".");
    }
    // Both branches move back to the first card of the changed year.
    setCurrentIndex(0);
    qCInfo(lcMainWindow).noquote() << QStringLiteral("ContentView received year change to: ")
            + QString::number(year.year);
}

// Two cases. When the card count is unchanged, the front card is followed by its id: with old
// cards [A, B, C] at index 1 (B) and new cards [B, A, C], the index becomes 0. When the count
// changes, the index only resets on an empty list or is clamped: with 5 cards at index 4 and then
// 3 cards, it becomes 2. Otherwise it stays where it is, even if another card now sits there.
void ContentView::reconcileCurrentIndex(const QList<CardFileContent> &oldCards, const QList<CardFileContent> &newCards)
{
    const int i = m_currentIndex;
    const int n = int(newCards.size());
    if (oldCards.size() == newCards.size() && n != 0 && i >= 0 && i < n) {
        const QUuid frontId = oldCards[i].id;
        int j = -1;
        for (int k = 0; k < n; ++k) {
            if (newCards[k].id == frontId) {
                j = k;
                break;
            }
        }
        // If the card is at the same position (j equals i), nothing changes and nothing is
        // emitted.
        if (j >= 0 && j != i) {
            qCInfo(lcMainWindow).noquote()
                << QStringLiteral("ContentView: Card list updated (same count). Restoring focus to ID ")
                    + uuidText(frontId) + QStringLiteral(" from old index ") + QString::number(i)
                    + QStringLiteral(" to new index ") + QString::number(j) + QStringLiteral(".");
            setCurrentIndex(j);
        } else if (j < 0) {
            qCInfo(lcMainWindow).noquote() << QStringLiteral("ContentView: Focused card ID ") + uuidText(frontId)
                    + QStringLiteral(" disappeared after update (same count). Resetting to 0.");
            setCurrentIndex(0);
        }
        return;
    }
    if (n == 0) {
        qCInfo(lcMainWindow).noquote() << QStringLiteral(
            "ContentView: selectedTimelineCards is now empty. Resetting currentIndex to 0.");
        setCurrentIndex(0);
    } else if (i >= n) {
        qCInfo(lcMainWindow).noquote() << QStringLiteral("ContentView: CurrentIndex ") + QString::number(i)
                + QStringLiteral(" out of bounds for new card count ") + QString::number(n)
                + QStringLiteral(". Clamping to last card.");
        setCurrentIndex(n - 1);
    }
}

// Requests from the card stack for the card already in front are ignored.
void ContentView::focusCard(int index)
{
    if (index == m_currentIndex)
        return;
    setCurrentIndex(index);
}

// Store observation ---------------------------------------------------------------

void ContentView::handleTimelinesChanged()
{
    const QList<FileTimeline> timelines = m_store->timelines();
    // The selected year is a copy: keep it equal to the store's record, or a later
    // write made from it (a year change) would carry a stale position or name.
    if (m_selectedYear) {
        for (const FileTimeline &timeline : timelines) {
            if (timeline.id == m_selectedYear->id) {
                if (!sameRecord(timeline, *m_selectedYear)) {
                    m_selectedYear = timeline;
                    emit selectedYearChanged();
                }
                break;
            }
        }
    }
    // A change in the set or order of the years, such as the first year being created, may leave
    // nothing selected, so the first year is offered again.
    const QList<QUuid> ids = idsOf(timelines);
    if (ids != m_shownTimelineIds) {
        m_shownTimelineIds = ids;
        autoSelectFirstYear();
    }
    refreshTopBar();
    refreshContentState();
}

void ContentView::handleCardsChanged()
{
    const QList<CardFileContent> cards = m_store->selectedTimelineCards();
    // Only a change in ids or their order moves the index; edits to card content refresh the copy
    // and leave the front card where it is.
    if (!sameIds(cards, m_shownCards)) {
        const QList<CardFileContent> oldCards = m_shownCards;
        m_shownCards = cards;
        reconcileCurrentIndex(oldCards, cards);
    } else {
        m_shownCards = cards;
    }
    refreshContentState();
}

// Checked in priority order. Paging in more cards does not count as loading, so a year whose front
// card is already shown stays in Cards (or EmptyCards) while the rest arrive.
void ContentView::refreshContentState()
{
    ContentState state;
    if (m_store->isLoadingTimelines())
        state = ContentState::LoadingYears;
    else if (m_selectedYear && m_store->isLoadingCards() && !m_store->isLoadingMoreCards())
        state = ContentState::LoadingCards;
    else if (m_selectedYear && m_store->selectedTimelineCards().isEmpty())
        state = ContentState::EmptyCards;
    else if (m_selectedYear)
        state = ContentState::Cards;
    else if (!m_store->timelines().isEmpty())
        state = ContentState::NoYearSelected;
    else
        state = ContentState::Welcome;

    // The cast is valid because of the static_asserts at the top of the file. The year name is
    // empty when no year is selected.
    m_stateView->setState(static_cast<ContentStateView::State>(state),
                          m_selectedYear ? m_selectedYear->name : QString());
    m_addCardButton->setVisible(m_selectedYear.has_value());
    // The signal fires only on change; the card stack's visibility follows it.
    if (state != m_contentState) {
        m_contentState = state;
        emit contentStateChanged(state);
    }
}

void ContentView::refreshTopBar()
{
    m_topBar->setYears(m_store->timelines(), m_selectedYear);
}

// Years ---------------------------------------------------------------------------

void ContentView::selectYear(const FileTimeline &year)
{
    // Choosing the selected year again does nothing: no reload, and the front card stays.
    if (m_selectedYear && m_selectedYear->id == year.id)
        return;
    // The store starts reading before the selection changes, so the refresh inside setSelectedYear
    // already sees the store's loading flag.
    m_store->loadCards(year);
    setSelectedYear(year);
    setCurrentIndex(0);
}

std::optional<QString> ContentView::askYearName(const QString &prefill)
{
    return Dialogs::current().askText(window(), texts()->localizedString(TranslationKey::newYearName),
                                      texts()->localizedString(TranslationKey::enterYearName), prefill,
                                      texts()->localizedString(TranslationKey::create),
                                      texts()->localizedString(TranslationKey::cancel));
}

void ContentView::showAddYearAlert()
{
    // Opens the name prompt with a fixed default name already filled in.
    createYearFromAlert(askYearName(QStringLiteral("Untitled Year")));
}

void ContentView::showCreateFirstYearAlert()
{
    // The store calendar's current year is filled into the localized default name.
    const int year = m_store->calendar().currentYear();
    createYearFromAlert(askYearName(texts()->localizedString(TranslationKey::myYear, qint64(year))));
}

void ContentView::createYearFromAlert(const std::optional<QString> &name)
{
    // Cancelled, or an empty name: nothing. The name is passed as typed; the
    // store decides the folder name.
    if (!name || name->isEmpty())
        return;
    // The store answers later, so the callback checks that this view still exists before it
    // selects the new year.
    QPointer<ContentView> guard(this);
    m_store->createTimeline(*name, [guard](std::optional<FileTimeline> year) {
        if (guard)
            guard->selectCreatedYear(year);
    });
}

// An empty result means no year was created; the selection is left as it was.
void ContentView::selectCreatedYear(const std::optional<FileTimeline> &year)
{
    if (!year)
        return;
    setSelectedYear(year);
    m_store->loadCards(*year);
    setCurrentIndex(0);
}

void ContentView::requestRenameYear(const FileTimeline &year)
{
    // Set only for the length of this call. In the wide layout the tab's editor is only started
    // here; the typed name reaches renameYear later through the strip's renameRequested signal.
    m_timelineToRename = year.id;
    if (m_topBar->isWide()) {
        // The wide layout renames in place, on the year's tab.
        YearTabStrip *strip = m_topBar->tabStrip();
        if (FileTimelineTabView *tab = strip->tab(year.id)) {
            strip->ensureWidgetVisible(tab);
            tab->beginEditingIfActive();
        }
    } else {
        // The narrow layout has no tabs: a naming prompt with the current name.
        const std::optional<QString> answer = Dialogs::current().askText(
            window(), texts()->localizedString(TranslationKey::renameYear),
            QStringLiteral("\"") + year.name + QStringLiteral("\""), year.name,
            texts()->localizedString(TranslationKey::rename), texts()->localizedString(TranslationKey::cancel));
        if (answer) {
            // Surrounding spaces are trimmed, and a blank name or the unchanged name makes no
            // call: a year named "Travel" answered with " Travel " is not renamed.
            const QString trimmed = answer->trimmed();
            if (!trimmed.isEmpty() && trimmed != year.name)
                renameYear(year, trimmed);
        }
    }
    m_timelineToRename.reset();
}

void ContentView::deleteYear(const FileTimeline &year)
{
    QPointer<ContentView> guard(this);
    m_store->deleteTimeline(year, [guard](bool deleted) {
        if (guard)
            guard->handleYearDeleted(deleted);
    });
}

void ContentView::handleYearDeleted(bool deleted)
{
    if (!deleted)
        return;
    // After any successful deletion the first remaining year is selected, even when the deleted
    // year was not the selected one: if B is selected and C is deleted, A becomes selected.
    const QList<FileTimeline> timelines = m_store->timelines();
    if (timelines.isEmpty()) {
        setSelectedYear(std::nullopt);
        // With no years left, the store is told to load no cards, so the content falls through to
        // the welcome state.
        m_store->loadCards(std::nullopt);
    } else {
        const FileTimeline first = timelines.constFirst();
        setSelectedYear(first);
        m_store->loadCards(first);
    }
    setCurrentIndex(0);
}

void ContentView::openSettingsFromMenu()
{
    presentSettings();
}

void ContentView::renameYear(const FileTimeline &year, const QString &newName)
{
    qCInfo(lcMainWindow).noquote() << QStringLiteral("Attempting to rename year ID: ") + uuidText(year.id)
            + QStringLiteral(" to '") + newName + QStringLiteral("'");
    QPointer<ContentView> guard(this);
    m_store->renameTimeline(year, newName, [guard](std::optional<FileTimeline> renamed) {
        if (guard)
            guard->applyRenamedYear(renamed);
    });
}

void ContentView::applyRenamedYear(const std::optional<FileTimeline> &year)
{
    // Only the selected year's copy is replaced here; the tabs of other renamed years are updated
    // through timelinesChanged.
    if (year && m_selectedYear && year->id == m_selectedYear->id)
        setSelectedYear(year);
}

void ContentView::shareYear(const FileTimeline &year)
{
    // The year to share is selected first, then settings open on the sync tab with that year. If
    // settings are already open, presentSettings returns early, but both fields are still stored.
    selectYear(year);
    m_timelineToShare = year;
    m_settingsSelectedTab = SettingsTab::Sync;
    presentSettings();
}

// Reordering years ----------------------------------------------------------------

QMimeData *ContentView::dragProvider(const FileTimeline &year)
{
    // Kept until endYearDrag so that dropYear can pass the dragged year to the drop delegate.
    m_draggedYear = year;
    auto *mime = new QMimeData;
    // The payload is the year's id as UTF-8 text, under the tab's own mime type.
    mime->setData(QString::fromLatin1(FileTimelineTabView::yearIdMimeType), uuidText(year.id).toUtf8());
    return mime;
}

void ContentView::endYearDrag()
{
    m_draggedYear.reset();
}

bool ContentView::dropYear(const FileTimeline &target)
{
    // The dragged year may be empty, for example when a drag started elsewhere; performDrop's
    // result tells the strip whether the drop was taken.
    TimelineDropDelegateImplementation delegate(target, m_store, m_draggedYear);
    return delegate.performDrop();
}

// Sheets ----------------------------------------------------------------------------

QDialog *ContentView::newCardSheet() const
{
    // The QPointer becomes null once the sheet deletes itself on close.
    return m_newCardSheet.data();
}

bool ContentView::showingSettings() const
{
    return m_settingsView && m_settingsView->isVisible();
}

bool ContentView::showingNewCardSheet() const
{
    return m_newCardSheet && m_newCardSheet->isVisible();
}

void ContentView::presentSettings()
{
    if (showingSettings())
        return;
    // Settings open on the last tab they showed and with the pending year to share; the
    // connections below keep both fields current, so reopening returns to that tab.
    auto *settings = new SettingsView(m_store, m_sharing, m_settingsSelectedTab, m_timelineToShare, window());
    settings->setAttribute(Qt::WA_DeleteOnClose);

    connect(settings, &SettingsView::selectedTabChanged, this,
            [this](SettingsTab tab) { m_settingsSelectedTab = tab; });
    // Once settings report the share target handled, it is dropped, so the next opening does not
    // preselect it.
    connect(settings, &SettingsView::timelineToShareCleared, this, [this] { m_timelineToShare.reset(); });
    m_settingsView = settings;
    settings->open();
}

void ContentView::handleOpenSettings()
{
    presentSettings();
}

void ContentView::openSharingSettings()
{
    m_settingsSelectedTab = SettingsTab::Sync;
    presentSettings();
}

void ContentView::showNewCardSheet()
{
    // Only one new-card sheet is open at a time.
    if (showingNewCardSheet())
        return;
    if (m_selectedYear) {
        presentNewWeekPicker(*m_selectedYear);
        return;
    }
    // Without a selected year the sheet holds only the error text.
    auto *sheet = new QDialog(window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(newCardErrorSheetSize);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(16, 16, 16, 16);
    auto *label = new QLabel(sheet);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    // The label's text comes from the localized error string, set through the text binding rather
    // than once here.
    LocalizationManager::bindTexts(
        label, [label] { label->setText(texts()->localizedString(TranslationKey::noYearSelectedError)); });
    m_newCardSheet = sheet;
    sheet->open();
}

// The menu commands -----------------------------------------------------------------

void ContentView::handleUploadWeekFileCommand()
{
    if (!m_selectedYear)
        return;
    importWeekFile(*m_selectedYear);
}

void ContentView::exportCurrentWeek()
{
    const QList<CardFileContent> cards = m_store->selectedTimelineCards();
    // Exports nothing when no year is selected, when there are no cards, or when the index falls
    // outside the list.
    if (!m_selectedYear || cards.isEmpty() || m_currentIndex < 0 || m_currentIndex >= cards.size())
        return;
    exportWeekWithSavePanel(cards[m_currentIndex]);
}

// Card stack, week picker and week files (filled in with them) ----------------------

void ContentView::setupCardStack()
{
    // The first painted card needs the faces' blurred shadow: it is made on
    // another thread while the rest of the window is put together.
    const qreal ratio = devicePixelRatioF();
    // Makes the shadow at the screen's pixel ratio; the ratio is read here on the widget and
    // captured by value for the other thread.
    PoolTask::start([ratio] { CardFaceStyle::shadowImage(CardFaceStyle::faceSize(), ratio); });
    m_cardStack = new VerticalCardStack(m_store);
    m_cardStack->setZValue(SceneLayers::Cards);
    m_scene->addItem(m_cardStack);
    // Starts at the scene's current rectangle; later sizes come from the scene view's
    // sceneSizeChanged signal below.
    m_cardStack->setGeometry(m_scene->sceneRect());
    m_cardStack->setTimeline(m_selectedYear);
    m_cardStack->setCards(m_store->selectedTimelineCards());
    m_cardStack->setFinalCurrentIndex(m_currentIndex);
    connect(m_sceneView, &ContentSceneView::sceneSizeChanged, m_cardStack,
            [this](const QSizeF &size) { m_cardStack->setGeometry(QRectF(QPointF(0, 0), size)); });
    // The index flows both ways between this view and the stack; setCurrentIndex's equality check
    // keeps the two connections from echoing each other.
    connect(this, &ContentView::currentIndexChanged, m_cardStack, &VerticalCardStack::setFinalCurrentIndex);
    connect(this, &ContentView::selectedYearChanged, m_cardStack, [this] { m_cardStack->setTimeline(m_selectedYear); });
    connect(m_cardStack, &VerticalCardStack::currentIndexChanged, this, &ContentView::setCurrentIndex);
    connect(m_cardStack, &VerticalCardStack::focusRequested, this, &ContentView::focusCard);
    // The stack is on show only while the selected year has cards to show.
    auto showStack = [this] { m_cardStack->setVisible(m_contentState == ContentState::Cards); };
    connect(this, &ContentView::contentStateChanged, m_cardStack, showStack);
    showStack();

    m_weekFiles = new WeekFileExchange(m_store, this, this);
    m_weekFiles->setObjectName(QStringLiteral("weekFiles"));
    // After an import is saved, the imported card is brought to the front; if its id is not found,
    // the first card is shown.
    connect(m_weekFiles, &WeekFileExchange::importedCardSaved, this, [this](const CardFileContent &card) {
        const QList<CardFileContent> cards = m_store->selectedTimelineCards();
        int index = 0;
        for (int i = 0; i < cards.size(); ++i) {
            if (cards[i].id == card.id) {
                index = i;
                break;
            }
        }
        setCurrentIndex(index);
    });
}

void ContentView::presentNewWeekPicker(const FileTimeline &year)
{
    // The sheet is window-modal and deletes itself on close; m_newCardSheet tracks it so that
    // showingNewCardSheet can block a second sheet.
    auto *sheet = new QDialog(window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *picker = new NewWeekPickerView(year, m_store, sheet);
    layout->addWidget(picker);
    // The sheet takes the picker's size as it is when added, and is fixed to it.
    sheet->setFixedSize(picker->size());
    connect(picker, &NewWeekPickerView::cardCreated, this, &ContentView::focusNewCard);
    connect(picker, &NewWeekPickerView::timelineYearChanged, this, &ContentView::applyYearChange);
    // Dismissing accepts the dialog, which closes it, and WA_DeleteOnClose then frees it.
    connect(picker, &NewWeekPickerView::dismissRequested, sheet, &QDialog::accept);
    m_newCardSheet = sheet;
    sheet->open();
}

void ContentView::importWeekFile(const FileTimeline &year)
{
    m_weekFiles->importWeekFile(year);
}

void ContentView::exportWeekWithSavePanel(const CardFileContent &card)
{
    // The save coordinator's newest copy of the card is used when one exists for this store,
    // otherwise the card as given.
    CardFileContent newest = card;
    if (CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(m_store))
        newest = coordinator->newestCard(card);
    WeekFileExchange::exportWeekWithSavePanel(newest, m_store->calendar(), window());
}

void ContentView::handleWeekFileDrop(const QList<QUrl> &urls)
{
    m_weekFiles->handleWeekFileDrop(urls, m_selectedYear);
}

// Layout and input --------------------------------------------------------------------

void ContentView::layoutOverlays()
{
    // The scene view and state view fill the area, the top bar takes a fixed height at the top,
    // and the add-card button is placed from the bottom-right corner. With a width of 800, an
    // inset of 24 and a diameter of 56, it moves to x = 800 - 24 - 28 = 748.
    const QRect area = rect();
    m_sceneView->setGeometry(area);
    m_stateView->setGeometry(area);
    m_topBar->setGeometry(0, 0, area.width(), TopBarView::totalHeight);
    const int inset = AddCardButton::cornerInset;
    m_addCardButton->move(area.width() - inset - AddCardButton::diameter / 2,
                          area.height() - inset - AddCardButton::diameter / 2);
    // Only a visible toast is moved; a hidden one keeps its position until it shows.
    if (m_savingToast->isShowing())
        m_savingToast->move(m_savingToast->restingPosition());
}

void ContentView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutOverlays();
}

void ContentView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show selects a year; later shows, such as after a minimize, change nothing.
    if (m_appeared)
        return;
    m_appeared = true;
    autoSelectFirstYear();
    // The content takes the keyboard focus once it is in its window, so the
    // arrow keys step through the cards at once.
    QPointer<ContentSceneView> view(m_sceneView);
    // Deferred until the show has finished; the guard skips the call if the scene view is gone or
    // its window is not visible by then.
    QTimer::singleShot(0, this, [view] {
        if (view && view->window() && view->window()->isVisible())
            view->setFocus(Qt::OtherFocusReason);
    });
}

void ContentView::wheelEvent(QWheelEvent *event)
{
    // Wheel events over the laid-over controls (buttons, the top bar's clear
    // parts) that they do not use themselves step the cards too.
    if (const std::optional<double> delta = ScrollCatcher::verticalDelta(event))
        handleScroll(*delta);
    // Always accepted, so wheel events from this view never reach the parent widgets.
    event->accept();
}

void ContentView::setDropHover(bool hovering)
{
    m_dropHover = hovering;
}

void ContentView::dragEnterEvent(QDragEnterEvent *event)
{
    // Only drags that carry URLs are taken, and they turn on the drop hover state.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setDropHover(true);
    } else {
        event->ignore();
    }
}

void ContentView::dragMoveEvent(QDragMoveEvent *event)
{
    // Checked again on each move, with the same rule as on enter.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setDropHover(true);
    } else {
        event->ignore();
    }
}

void ContentView::dragLeaveEvent(QDragLeaveEvent *event)
{
    // Leaving always clears the hover state, whatever the drag carried.
    setDropHover(false);
    event->accept();
}

void ContentView::dropEvent(QDropEvent *event)
{
    setDropHover(false);
    // The hover state is cleared first, so it ends even when the drop is refused.
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // A drop of files on the window counts as accepted whatever they turn out to be.
    const QList<QUrl> urls = event->mimeData()->urls();
    event->acceptProposedAction();
    handleWeekFileDrop(urls);
}
