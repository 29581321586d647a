/*
 * Builds the new-card sheet's widgets once in the constructor: a header with the year menu and
 * close button, a scrollable seven-column grid of week tiles, and a footer with the export button,
 * its progress bar and a text with a link. refresh() reruns whenever the store's card list or
 * loading state changes; it sets every tile's filled and future state and the export button's
 * state and style, then calls retranslate() for all texts. Every week question (date, filled,
 * future, complete) goes through the store's calendar and yields nothing or false without a store.
 * Saving a card, changing the year and exporting all finish in callbacks; the first two check
 * through a QPointer that the view still exists.
 */
#include "NewWeekPickerView.h"

#include "CardSaveCoordinator.h"
#include "Dialogs.h"
#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "PickerLog.h"
#include "PlainText.h"
#include "PoolTask.h"
#include "ProductInfo.h"
#include "SymbolIcons.h"
#include "WeekHoverLabel.h"
#include "WeekTile.h"
#include "YearArchive.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The constructor fixes the sheet at this size, so its content never resizes it.
constexpr int sheetWidth = 450;
constexpr int sheetHeight = 550;
constexpr int defaultPadding = 16;
// Seven tiles per row: the 52 weeks fill rows 0 to 7, week 52 landing in row 7, column 2.
constexpr int columns = 7;
constexpr int gridSpacing = 8;
// Above and below the grid: small enough that the eight rows fit the sheet unscrolled.
constexpr int gridVerticalPadding = 6;

LocalizationManager *texts()
{
    return LocalizationManager::shared();
}

void openWebsite()
{
    const QUrl url = ProductInfo::websiteUrl();
    // Only a valid, non-empty URL is opened; otherwise the footer link does nothing.
    if (url.isValid() && !url.isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace

// Without a store, today's year and week stay 0 and nothing follows the store, so the year menu is
// empty and every week of a positive year counts as future.
NewWeekPickerView::NewWeekPickerView(const FileTimeline &timeline, FileSystemDataManager *store, QWidget *parent)
    : QWidget(parent), m_store(store), m_timeline(timeline)
{
    setFixedSize(sheetWidth, sheetHeight);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);

    if (m_store) {
        const WeekCalendar &calendar = m_store->calendar();
        // Today's week-based year and week are read once here; a sheet left open across a week
        // boundary keeps the old values.
        const WeekCalendar::Components today = calendar.components(calendar.now());
        m_currentSystemYear = today.yearForWeekOfYear;
        m_currentSystemWeek = today.weekOfYear;
        // Both signals rerun refresh, so the tiles, the export button and the footer follow the
        // store's card list and its loading state.
        connect(m_store, &FileSystemDataManager::selectedTimelineCardsChanged, this, &NewWeekPickerView::refresh);
        connect(m_store, &FileSystemDataManager::isLoadingCardsChanged, this, &NewWeekPickerView::refresh);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    layout->setSpacing(0);

    layout->addLayout(makeHeader());
    layout->addWidget(makeWeekGrid(), 1);
    layout->addSpacing(16);
    addFooter(layout);

    // The hover label is a child of the sheet rather than the grid, so it can float above the
    // tiles; handleWeekHover places it in sheet coordinates.
    m_hoverLabel = new WeekHoverLabel(this);
    m_hoverLabel->setObjectName(QStringLiteral("hoverLabel"));
    m_hoverLabel->hide();

    LocalizationManager::bindTexts(this, [this] { retranslate(); });
    // Needed here because until it runs the tiles have no state and the buttons no text.
    refresh();
}

// The header: the year menu, and the close button.
QHBoxLayout *NewWeekPickerView::makeHeader()
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    m_yearButton = new QToolButton(this);
    m_yearButton->setObjectName(QStringLiteral("yearMenuButton"));
    // A click opens the menu at once; the style below hides the menu arrow, since the chevron icon
    // already marks the button.
    m_yearButton->setPopupMode(QToolButton::InstantPopup);
    m_yearButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_yearButton->setIcon(SymbolIcons::icon(QStringLiteral("chevron.down"), Qt::gray));
    m_yearButton->setIconSize(QSize(10, 10));
    m_yearButton->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(128,128,128,26); border: none; border-radius: 8px; padding: 6px 12px;"
        " font-size: 13px; font-weight: bold; color: black; }"
        "QToolButton::menu-indicator { image: none; width: 0px; }"));
    auto *menu = new QMenu(m_yearButton);
    // The menu is built once, newest year first; picking a year later does not rebuild it. Each
    // entry calls changeTimelineYear with its year.
    for (int year : menuYears()) {
        menu->addAction(QString::number(year), this, [this, year] { changeTimelineYear(year); });
    }
    m_yearButton->setMenu(menu);
    header->addWidget(m_yearButton);
    header->addStretch(1);
    m_closeButton = new QToolButton(this);
    m_closeButton->setAutoRaise(true);
    m_closeButton->setIcon(SymbolIcons::icon(QStringLiteral("xmark.circle.fill"), Qt::gray));
    m_closeButton->setIconSize(QSize(20, 20));
    m_closeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    connect(m_closeButton, &QToolButton::clicked, this, &NewWeekPickerView::dismissPicker);
    header->addWidget(m_closeButton);
    return header;
}

// The grid of weeks, in a scroll area.
QScrollArea *NewWeekPickerView::makeWeekGrid()
{
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The grid area and, below, the scroll viewport fill no background, so the white sheet shows
    // through behind the tiles.
    m_gridArea = new QWidget;
    m_gridArea->setAutoFillBackground(false);
    auto *grid = new QGridLayout(m_gridArea);
    grid->setContentsMargins(defaultPadding, gridVerticalPadding, defaultPadding, gridVerticalPadding);
    grid->setHorizontalSpacing(gridSpacing);
    grid->setVerticalSpacing(gridSpacing);
    for (int week = 1; week <= weeksShown; ++week) {
        auto *tile = new WeekTile(week, m_gridArea);
        connect(tile, &WeekTile::tapped, this, &NewWeekPickerView::createCardForWeek);
        connect(tile, &WeekTile::hovered, this, &NewWeekPickerView::handleWeekHover);
        // Week w goes to row (w-1)/7 and column (w-1)%7: week 8 goes to row 1, column 0.
        grid->addWidget(tile, (week - 1) / columns, (week - 1) % columns);
        m_tiles.append(tile);
    }
    for (int column = 0; column < columns; ++column)
        grid->setColumnStretch(column, 1);
    // An empty stretching row after the last keeps the tiles packed at the top when the area is
    // taller than the grid.
    grid->setRowStretch(grid->rowCount(), 1);
    scroll->setWidget(m_gridArea);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

// The footer: a divider, Export Year, and the invitation or the congratulations.
void NewWeekPickerView::addFooter(QVBoxLayout *layout)
{
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,30);"));
    auto *dividerRow = new QHBoxLayout;
    dividerRow->setContentsMargins(defaultPadding, 0, defaultPadding, 0);
    dividerRow->addWidget(divider);
    layout->addLayout(dividerRow);
    layout->addSpacing(12 + 16);
    m_exportButton = new QPushButton(this);
    m_exportButton->setObjectName(QStringLiteral("exportButton"));
    m_exportButton->setFlat(true);
    m_exportButton->setCursor(Qt::PointingHandCursor);
    connect(m_exportButton, &QPushButton::clicked, this, &NewWeekPickerView::exportYearWithSavePanel);
    layout->addWidget(m_exportButton, 0, Qt::AlignHCenter);
    m_exportProgress = new QProgressBar(this);
    m_exportProgress->setObjectName(QStringLiteral("exportProgress"));
    // Progress is counted in exportProgressSteps parts, so a reported fraction of 0.42 shows as
    // 420 of 1000.
    m_exportProgress->setRange(0, exportProgressSteps);
    m_exportProgress->setTextVisible(false);
    m_exportProgress->setFixedSize(200, 4);
    m_exportProgress->setStyleSheet(
        QStringLiteral("QProgressBar { background: rgba(128,128,128,40); border: none; border-radius: 2px; }"
                       "QProgressBar::chunk { background: #007AFF; border-radius: 2px; }"));
    // Hidden until an export runs; refresh shows it while m_exporting is set.
    m_exportProgress->hide();
    layout->addSpacing(6);
    layout->addWidget(m_exportProgress, 0, Qt::AlignHCenter);
    layout->addSpacing(16 + 12);
    m_footerText = new QLabel(this);
    m_footerText->setObjectName(QStringLiteral("footerText"));
    // Plain text, so a translated string is never taken as rich text.
    m_footerText->setTextFormat(Qt::PlainText);
    m_footerText->setWordWrap(true);
    m_footerText->setAlignment(Qt::AlignHCenter);
    m_footerText->setStyleSheet(QStringLiteral("color: gray; font-size: 10px;"));
    layout->addWidget(m_footerText);
    layout->addSpacing(4);
    m_footerLink = new QPushButton(this);
    m_footerLink->setFlat(true);
    m_footerLink->setCursor(Qt::PointingHandCursor);
    m_footerLink->setStyleSheet(QStringLiteral("QPushButton { border: none; color: #007AFF; font-size: 10px; }"));
    // The link opens the website whether it reads as the deck order or as learn more.
    connect(m_footerLink, &QPushButton::clicked, this, [] { openWebsite(); });
    layout->addWidget(m_footerLink, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
}

// Week rules -----------------------------------------------------------------------------

std::optional<QDateTime> NewWeekPickerView::dateForWeek(int week, int year) const
{
    if (!m_store)
        return std::nullopt;
    // The Monday of the week: it lies inside the week whatever day the locale's
    // weeks begin on.
    constexpr int monday = 2;
    // The calendar numbers weekdays so that 2 is the Monday named above.
    const std::optional<QDateTime> date = m_store->calendar().date(year, week, monday);
    if (!date)
        return std::nullopt;
    const WeekCalendar::Components c = m_store->calendar().components(*date);
    // The date is turned back into week components: if the calendar placed it in another
    // week-based year or another week, there is no date, so no card or hover range is made for
    // that week.
    if (c.yearForWeekOfYear != year || c.weekOfYear != week)
        return std::nullopt;
    return date;
}

QSet<int> NewWeekPickerView::filledWeeks() const
{
    // A set, so two cards in the same week count once; cards whose week-based year differs from
    // the timeline's year are skipped even if their calendar year matches.
    QSet<int> weeks;
    if (!m_store)
        return weeks;
    const WeekCalendar &calendar = m_store->calendar();
    for (const CardFileContent &card : m_store->selectedTimelineCards()) {
        const WeekCalendar::Components c = calendar.components(card.timestamp);
        if (c.yearForWeekOfYear == m_timeline.year)
            weeks.insert(c.weekOfYear);
    }
    return weeks;
}

bool NewWeekPickerView::isFutureWeek(int week) const
{
    // Compares (year, week) in order: with today in week 10 of the timeline's year, weeks 11 to 52
    // are future; every week of a later year is future and none of an earlier one.
    return m_timeline.year > m_currentSystemYear
        || (m_timeline.year == m_currentSystemYear && week > m_currentSystemWeek);
}

bool NewWeekPickerView::isYearComplete() const
{
    // While the year's cards are still arriving the list may hold only the newest
    // ones, so a complete year cannot be told yet.
    if (m_store && m_store->isLoadingCards())
        return false;
    return filledWeeks().size() == weeksShown;
}

QList<int> NewWeekPickerView::menuYears() const
{
    QList<int> years;
    // From today's week-based year down to 1970 inclusive, newest first; with no store the start
    // is 0 and the list is empty.
    for (int year = m_currentSystemYear; year >= firstMenuYear; --year)
        years.append(year);
    return years;
}

WeekTile *NewWeekPickerView::tile(int week) const
{
    // Null outside 1 to the number of tiles, so callers test the result.
    return week >= 1 && week <= m_tiles.size() ? m_tiles.at(week - 1) : nullptr;
}

// Showing ----------------------------------------------------------------------------------

void NewWeekPickerView::refresh()
{
    const QSet<int> filled = filledWeeks();
    for (WeekTile *tile : std::as_const(m_tiles))
        tile->setState(filled.contains(tile->week()), isFutureWeek(tile->week()));

    const bool complete = isYearComplete();
    const bool exporting = isExporting();
    // Export is enabled only for a complete year with no export running; outside an export the bar
    // is reset so the next one starts from zero.
    m_exportButton->setEnabled(complete && !exporting);
    m_exportProgress->setVisible(exporting);
    if (!exporting)
        m_exportProgress->reset();
    m_exportButton->setStyleSheet(
        // The sheet is white: the enabled button is the accent colour, so it reads as a button.
        complete && !exporting
            ? QStringLiteral("QPushButton { background: #007AFF; color: white; border: none; border-radius: 8px;"
                             " padding: 12px 24px; font-size: 14px; font-weight: 500; }"
                             "QPushButton:hover { background: #0A6CE0; }"
                             "QPushButton:pressed { background: #0058C2; }")
            : QStringLiteral("QPushButton { background: rgba(128,128,128,26); color: gray; border: none;"
                             " border-radius: 8px; padding: 12px 24px; font-size: 14px; font-weight: 500; }"));
    // Last, because the export button and footer texts depend on the completeness and export state
    // set above.
    retranslate();
}

void NewWeekPickerView::retranslate()
{
    LocalizationManager *t = texts();
    m_yearButton->setText(t->localizedString(TranslationKey::year) + QLatin1Char(' ')
                          + QString::number(m_timeline.year));
    // The close button shows only its symbol; a screen reader says what it does.
    m_closeButton->setAccessibleName(t->localizedString(TranslationKey::cancel));
    // Button texts go through escapeMnemonic, since a push button reads an & in its text as a
    // shortcut marker.
    m_exportButton->setText(
        escapeMnemonic(t->localizedString(isExporting() ? TranslationKey::exportingYear : TranslationKey::exportYear)));
    const bool complete = isYearComplete();
    m_footerText->setText(
        t->localizedString(complete ? TranslationKey::congratulations : TranslationKey::fillAllWeeks));
    m_footerLink->setText(
        escapeMnemonic(t->localizedString(complete ? TranslationKey::orderPhysicalDeck : TranslationKey::learnMore)));
    // Rebuilding the label for the week still under the pointer gives it the new month names.
    if (m_hoverWeek)
        handleWeekHover(true, *m_hoverWeek);
}

QString NewWeekPickerView::shortDayMonth(const QDate &date) const
{
    // Day number then the first three letters of the localized month name, as in "3 Mar".
    return QString::number(date.day()) + QLatin1Char(' ') + texts()->monthName(date.month()).left(3);
}

void NewWeekPickerView::handleWeekHover(bool hovering, int week)
{
    if (!hovering) {
        // A leave only hides the label for the week it shows, so a late leave from the previous
        // tile after entering the next one keeps the new label.
        if (m_hoverWeek == week) {
            m_hoverWeek.reset();
            m_hoverLabel->hide();
        }
        return;
    }
    m_hoverWeek = week;
    const std::optional<QDateTime> start = dateForWeek(week, m_timeline.year);
    WeekTile *hovered = tile(week);
    // The week stays remembered even when no label can be made, so a later retranslate tries
    // again.
    if (!start || !hovered || !m_store) {
        m_hoverLabel->hide();
        return;
    }
    const auto [first, last] = m_store->calendar().weekDays(*start);
    m_hoverLabel->setTexts(texts()->monthName(first.month()),
                           shortDayMonth(first) + QStringLiteral(" \u2013 ") + shortDayMonth(last));
    // Centred a little left of the tile's middle, above the tile.
    const QPoint anchor = hovered->mapTo(this, QPoint(hovered->width() / 2, 0));
    const QSize size = m_hoverLabel->sizeHint();
    // Example: a tile centred at x 100 with a label 80 wide gives x = 100 - 12 - 40 = 48; the
    // label sits 2 pixels above the tile, then is kept inside the sheet horizontally and below its
    // top edge.
    int x = anchor.x() - 12 - size.width() / 2;
    int y = anchor.y() - size.height() - 2;
    x = std::clamp(x, 0, width() - size.width());
    y = std::max(y, 0);
    m_hoverLabel->move(x, y);
    m_hoverLabel->show();
    // Raised so it is drawn above the grid, which was added to the sheet earlier.
    m_hoverLabel->raise();
}

// Actions ----------------------------------------------------------------------------------

void NewWeekPickerView::createCardForWeek(int week)
{
    // A week that looks free while the year's cards are still arriving may be
    // filled; wait until the whole year is known.
    if (!m_store || m_store->isLoadingCards())
        return;
    const std::optional<QDateTime> date = dateForWeek(week, m_timeline.year);
    if (!date)
        return;
    // A new card with a fresh id, dated on the week's Monday, with its two optional parts left
    // empty.
    const CardFileContent card{QUuid::createUuid(), *date, std::nullopt, std::nullopt};
    // If the sheet is destroyed before the save finishes, the callback does nothing.
    QPointer<NewWeekPickerView> self(this);
    m_store->saveCard(card, std::nullopt, m_timeline, [self, week, card](std::optional<CardFileContent> saved) {
        if (!self)
            return;
        // A failed save is reported first; the sheet is dismissed either way, and cardCreated is
        // emitted only for a saved card.
        if (!saved)
            self->alertCardNotAdded(week, card);
        self->finishCardCreation(saved);
    });
}

void NewWeekPickerView::alertCardNotAdded(int week, const CardFileContent &card)
{
    if (!m_store)
        return;
    // The store writes over no file: a week that looked free but has a file is
    // one whose card cannot be read.
    const bool weekHasFile = QFileInfo::exists(QDir(m_timeline.path).filePath(m_store->cardFileName(card.timestamp)));
    LocalizationManager *t = texts();
    Dialogs::current().alert(
        window(), t->localizedString(TranslationKey::cardNotAdded),
        t->localizedString(weekHasFile ? TranslationKey::weekCardUnreadable : TranslationKey::cardNotSaved,
                           qint64(week)));
}

void NewWeekPickerView::finishCardCreation(const std::optional<CardFileContent> &saved)
{
    if (saved)
        emit cardCreated(*saved);
    // Dismisses on success and failure alike; the failure alert was shown before this call.
    dismissPicker();
}

void NewWeekPickerView::changeTimelineYear(int year)
{
    if (!m_store)
        return;
    // Notes still waiting for their save are written first, so the year change
    // moves them with their cards.
    if (CardSaveCoordinator *coordinator = CardSaveCoordinator::forStore(m_store))
        coordinator->flushAllNotes();
    QPointer<NewWeekPickerView> self(this);
    // With the view gone a failure is still logged; a success is then silent.
    m_store->changeYear(m_timeline, year, [self](std::optional<FileTimeline> updated) {
        if (self)
            self->handleTimelineYearChanged(updated);
        else if (!updated)
            qCWarning(lcPicker).noquote()
                << QStringLiteral("Failed to change timeline year in FSDM or operation was partial.");
    });
}

void NewWeekPickerView::handleTimelineYearChanged(const std::optional<FileTimeline> &updated)
{
    if (!updated) {
        qCWarning(lcPicker).noquote() << QStringLiteral(
            "Failed to change timeline year in FSDM or operation was partial.");
        return;
    }
    // The timeline is replaced before the signal and refresh, so filled weeks, future weeks and
    // the year button all use the new year.
    m_timeline = *updated;
    emit timelineYearChanged(*updated);
    qCInfo(lcPicker).noquote()
        << QStringLiteral("Timeline year changed to %1. Picker view updated.").arg(updated->year);
    refresh();
}

void NewWeekPickerView::exportYearWithSavePanel()
{
    // Checked again, so this slot does nothing for an incomplete year whatever calls it.
    if (!isYearComplete())
        return;
    const QString destination =
        Dialogs::current().saveFile(window(), texts()->localizedString(TranslationKey::exportYear),
                                    YearArchive::defaultFileName(m_timeline), QStringLiteral(".zip"));
    // An empty path means the save dialog was cancelled.
    if (destination.isEmpty())
        return;
    exportYearAsZip(destination);
}

void NewWeekPickerView::exportYearAsZip(const QString &destination)
{
    // A second export while one is running is ignored.
    if (!m_store || isExporting())
        return;
    // A year of pictures makes an archive of hundreds of megabytes: it is built and
    // written on a worker while the sheet shows how far it has come.
    const FileTimeline timeline = m_timeline;
    // The timeline and card list are copied into the worker's lambda and the calendar is held by a
    // shared pointer, so the worker reads nothing of the view or the store.
    const QList<CardFileContent> cards = m_store->selectedTimelineCards();
    const std::shared_ptr<WeekCalendar> calendar = m_store->sharedCalendar();
    QPointer<NewWeekPickerView> self(this);
    auto progress = [self](double fraction) {
        // Reports are posted to the application object's thread; the fraction is truncated, so
        // 0.4567 shows as 456.
        QMetaObject::invokeMethod(
            qApp,
            [self, fraction] {
                // A report that arrives after the end belongs to no export.
                if (self && self->isExporting())
                    self->m_exportProgress->setValue(int(fraction * exportProgressSteps));
            },
            Qt::QueuedConnection);
    };
    // Set before refresh, so refresh disables the button, shows the bar and retranslate shows the
    // exporting text.
    m_exporting = true;
    m_exportProgress->setValue(0);
    refresh();
    PoolTask::run(
        this,
        [timeline, cards, calendar, destination, progress] {
            return YearArchive::exportYear(timeline, cards, *calendar, destination, progress);
        },
        [this](bool exported) {
            // Cleared before refresh, which re-enables the button, hides and resets the bar, and
            // restores the export text; exportFinished is emitted before the sheet is dismissed.
            m_exporting = false;
            refresh();
            emit exportFinished(exported);
            if (exported) {
                dismissPicker();
                return;
            }
            // On failure the sheet stays open behind the alert, so the export can be tried again.
            Dialogs::current().alert(window(), texts()->localizedString(TranslationKey::exportYear),
                                     texts()->localizedString(TranslationKey::yearNotExported));
        });
}

void NewWeekPickerView::dismissPicker()
{
    // The sheet does not close itself; it only asks its owner through dismissRequested.
    emit dismissRequested();
}
