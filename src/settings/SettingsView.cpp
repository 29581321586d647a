/*
 * Builds the modal settings dialog: a header with a Done button, a list of tab rows on the left,
 * and a stack of three pages on the right (language choice, sharing and sync, about).
 * m_selectedTab is the one record of the shown tab. selectTab stores it, updateTabList repaints
 * the rows and switches the page, and takeTabListChoice turns list signals back into selectTab
 * calls. applyTexts fills every text from LocalizationManager and widens the tab list to its
 * longest title. Sign-in state decides whether the share, join and sync sections or a sign-in
 * notice is visible; app activation and Sync now ask the controller to sync.
 */
#include "SettingsView.h"

#include "AccountSection.h"
#include "ApplicationActivationSource.h"
#include "JoinTimelineView.h"
#include "LocalizationManager.h"
#include "PlainText.h"
#include "ProductInfo.h"
#include "SettingsSection.h"
#include "ShareSection.h"
#include "SharingController.h"
#include "SupabaseManager.h"
#include "SymbolIcons.h"
#include "SyncSection.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

using namespace SettingsSection;

namespace {

// A single process-wide presenter. When it is set, showConfirmation hands every alert to it
// instead of building a message box.
SettingsView::AlertPresenter &alertPresenter()
{
    static SettingsView::AlertPresenter presenter;
    return presenter;
}

QFrame *makeDivider(QWidget *parent, QFrame::Shape shape)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    // The line is drawn in black at alpha 40 of 255, a faint divider.
    line->setStyleSheet(QStringLiteral("QFrame { color: rgba(0, 0, 0, 40); }"));
    return line;
}

QVBoxLayout *pageLayout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(20);
    return layout;
}

} // namespace

// applyTexts touches labels made by all three page builders, so the pages are built before the
// texts are bound. The sign-in state and the tab marks are applied last, once every widget exists.
SettingsView::SettingsView(FileSystemDataManager *fileDataManager, SharingController *controller,
                           SettingsTab selectedTab, std::optional<FileTimeline> timelineToShare, QWidget *parent)
    : QDialog(parent),
      m_fileDataManager(fileDataManager),
      m_controller(controller),
      m_selectedTab(selectedTab),
      m_timelineToShare(std::move(timelineToShare))
{
    setWindowModality(Qt::WindowModal);
    setFixedSize(fixedSize);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    header->setAutoFillBackground(true);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 12, 16, 12);
    m_title = label(header, 16, 600);
    m_doneButton = button(header);
    m_doneButton->setObjectName(QStringLiteral("doneButton"));
    m_doneButton->setFlat(true);
    connect(m_doneButton, &QPushButton::clicked, this, &SettingsView::dismissSettings);
    headerLayout->addWidget(m_title);
    headerLayout->addStretch(1);
    headerLayout->addWidget(m_doneButton);
    layout->addWidget(header);
    layout->addWidget(makeDivider(this, QFrame::HLine));

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // A list, so that assistive technologies offer the tabs as one choice and
    // choosing a row shows its page.
    m_tabList = new QListWidget(this);
    m_tabList->setObjectName(QStringLiteral("tabList"));
    m_tabList->setFrameShape(QFrame::NoFrame);
    m_tabList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tabList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tabList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tabList->setIconSize(QSize(16, 16));
    m_tabList->setUniformItemSizes(true);
    m_tabList->viewport()->setCursor(Qt::PointingHandCursor);
    const QColor accent = palette().color(QPalette::Highlight);
    // The accent is read once, at construction. The selected row's background is that colour at
    // alpha 26 of 255, about a tenth.
    m_tabList->setStyleSheet(
        QStringLiteral("#tabList { background: palette(base); border: none; outline: 0; }"
                       "#tabList::item { padding: 0px 16px; border: none; color: palette(window-text); }"
                       "#tabList::item:selected { background: rgba(%1, %2, %3, 26); color: palette(highlight); }")
            .arg(accent.red())
            .arg(accent.green())
            .arg(accent.blue()));
    // Rows are created in allCases order, the same order in which the pages are added below.
    // updateTabList relies on this to map a tab to its page index.
    for (SettingsTab tab : SettingsTabs::allCases()) {
        auto *item = new QListWidgetItem(m_tabList);
        m_tabItems.insert(tab, item);
    }
    // Both signals reach the same handler. It calls selectTab only for a row other than the shown
    // one, so an event that fires both signals changes the tab once.
    connect(m_tabList, &QListWidget::itemSelectionChanged, this, &SettingsView::takeTabListChoice);
    connect(m_tabList, &QListWidget::currentItemChanged, this, &SettingsView::takeTabListChoice);
    body->addWidget(m_tabList);
    body->addWidget(makeDivider(this, QFrame::VLine));

    m_pages = new QStackedWidget(this);
    m_pages->addWidget(makeGeneralTab());
    m_pages->addWidget(makeSyncTab());
    m_pages->addWidget(makeAboutTab());
    body->addWidget(m_pages, 1);
    layout->addLayout(body, 1);

    // Without a gateway the sign-in state is read only once, below, and stays signed out.
    if (SupabaseManager *gateway = m_controller->gateway())
        connect(gateway, &SupabaseManager::isAuthenticatedChanged, this, &SettingsView::updateSignedInState);
    // A failed manual sync is reported only while the window is showing; success shows nothing
    // here.
    connect(m_controller, &SharingController::manualSyncFinished, this, [this](bool success) {
        if (!success && isVisible())
            showConfirmation(LocalizationManager::shared()->localizedString(TranslationKey::syncFailed));
    });
    connect(m_controller->activationSource(), &ApplicationActivationSource::becameActive, this,
            &SettingsView::handleAppDidBecomeActive);

    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
    updateSignedInState();
    updateTabList();
}

// Example: a title 60 pixels wide gives 16 + 16 + 8 + 60 + 8 + 16 = 124 pixels.
int SettingsView::tabRowWidth(const QFontMetrics &metrics, const QString &title)
{
    // 16 of padding on each side, the 16-wide symbol, a gap of 8, and a little
    // room for the style's own margins.
    return 16 + 16 + 8 + metrics.horizontalAdvance(title) + 8 + 16;
}

// Each language is named in its own language, so the menu reads the same whatever the interface
// language is.
QString SettingsView::languageName(SupportedLanguage language)
{
    switch (language) {
    case SupportedLanguage::English:
        return QStringLiteral("English");
    case SupportedLanguage::Danish:
        return QStringLiteral("Dansk");
    case SupportedLanguage::Catalan:
        return QStringLiteral("Català");
    }
    return QString();
}

// Replaces the shared presenter for every SettingsView in the process. A presenter that tests
// false brings back the message box.
void SettingsView::setAlertPresenterForTesting(AlertPresenter presenter)
{
    alertPresenter() = std::move(presenter);
}

QWidget *SettingsView::makeGeneralTab()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = pageLayout(page);
    m_generalTitle = label(page, 18, 600);
    layout->addWidget(m_generalTitle);

    QVBoxLayout *section = nullptr;
    layout->addWidget(box(page, &section));
    // box() parents its layout to the group box, so this is the box, and the section's widgets are
    // created inside it.
    QWidget *boxWidget = section->parentWidget();
    m_languageHeadline = label(boxWidget, 13, 700);
    section->addWidget(m_languageHeadline);
    auto *row = new QHBoxLayout;
    m_languageLabel = label(boxWidget, 13);
    m_languageButton = new QToolButton(boxWidget);
    m_languageButton->setObjectName(QStringLiteral("languageMenuButton"));
    m_languageButton->setPopupMode(QToolButton::InstantPopup);
    m_languageButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_languageButton->setLayoutDirection(Qt::RightToLeft); // the chevron after the name
    m_languageButton->setIcon(SymbolIcons::icon(QStringLiteral("chevron.down")));
    m_languageButton->setIconSize(QSize(10, 10));
    m_languageButton->setCursor(Qt::PointingHandCursor);
    m_languageButton->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(128, 128, 128, 26); border: none; border-radius: 8px; padding: 6px 12px; }"
        "QToolButton::menu-indicator { image: none; width: 0px; }"));
    auto *menu = new QMenu(m_languageButton);
    for (SupportedLanguage language : SupportedLanguages::allCases()) {
        // Names pass through escapeMnemonic so that an ampersand is not taken as a shortcut
        // marker. An action only sets the shared language; the button's own text is set in
        // applyTexts.
        QAction *action = menu->addAction(escapeMnemonic(languageName(language)));
        connect(action, &QAction::triggered, this,
                [language] { LocalizationManager::shared()->setLanguage(language); });
    }
    m_languageButton->setMenu(menu);
    row->addWidget(m_languageLabel);
    row->addStretch(1);
    row->addWidget(m_languageButton);
    section->addLayout(row);
    m_languageCaption = label(boxWidget, 11, 400, Tone::Secondary);
    m_languageCaption->setWordWrap(true);
    section->addWidget(m_languageCaption);
    layout->addStretch(1);
    return page;
}

QWidget *SettingsView::makeSyncTab()
{
    // The sync page scrolls vertically because its sections can be taller than the fixed window.
    // widgetResizable makes the page follow the viewport's width.
    m_sharingScroll = new QScrollArea(this);
    m_sharingScroll->setObjectName(QStringLiteral("sharingScrollArea"));
    m_sharingScroll->setFrameShape(QFrame::NoFrame);
    m_sharingScroll->setWidgetResizable(true);
    m_sharingScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sharingScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page has no parent until setWidget below, which makes the scroll area its owner.
    auto *page = new QWidget;
    QVBoxLayout *layout = pageLayout(page);
    layout->setContentsMargins(16, 16, 16, 36);
    m_syncTitle = label(page, 18, 600);
    layout->addWidget(m_syncTitle);

    QVBoxLayout *accountBox = nullptr;
    layout->addWidget(box(page, &accountBox));
    m_account = new AccountSection(m_controller, accountBox->parentWidget());
    accountBox->addWidget(m_account);
    connect(m_account, &AccountSection::alertRequested, this, &SettingsView::showConfirmation);

    // Signed in: share, join and sync.
    m_signedInSections = new QWidget(page);
    m_signedInSections->setObjectName(QStringLiteral("signedInSections"));
    auto *signedIn = new QVBoxLayout(m_signedInSections);
    signedIn->setContentsMargins(0, 0, 0, 0);
    signedIn->setSpacing(20);
    QVBoxLayout *shareBox = nullptr;
    signedIn->addWidget(box(m_signedInSections, &shareBox));
    // Only the id of the timeline to share is passed, as the section's highlighted item.
    // dismissSettings clears that highlight again.
    m_share = new ShareSection(m_fileDataManager, m_controller,
                               m_timelineToShare ? std::optional(m_timelineToShare->id) : std::nullopt,
                               shareBox->parentWidget());
    shareBox->addWidget(m_share);
    QVBoxLayout *joinBox = nullptr;
    signedIn->addWidget(box(m_signedInSections, &joinBox));
    m_joinTitle = addHeader(joinBox, joinBox->parentWidget(), QStringLiteral("person.2"));
    m_join = new JoinTimelineView(m_controller, joinBox->parentWidget());
    joinBox->addWidget(m_join);
    QVBoxLayout *syncBox = nullptr;
    signedIn->addWidget(box(m_signedInSections, &syncBox));
    m_sync = new SyncSection(m_fileDataManager, m_controller, syncBox->parentWidget());
    syncBox->addWidget(m_sync);
    connect(m_sync, &SyncSection::syncNowPressed, this, &SettingsView::performManualSync);
    layout->addWidget(m_signedInSections);

    // Signed out: the invitation to sign in.
    QVBoxLayout *noticeBox = nullptr;
    // The notice and the signed-in block sit side by side in the page; updateSignedInState shows
    // exactly one of them.
    m_notice = box(page, &noticeBox);
    m_notice->setObjectName(QStringLiteral("signInNotice"));
    m_noticeText = label(m_notice, 12, 400, Tone::Secondary);
    m_noticeText->setWordWrap(true);
    noticeBox->addWidget(m_noticeText);
    layout->addWidget(m_notice);
    layout->addStretch(1);

    m_sharingScroll->setWidget(page);
    return m_sharingScroll;
}

QWidget *SettingsView::makeAboutTab()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = pageLayout(page);
    m_aboutTitle = label(page, 18, 600);
    layout->addWidget(m_aboutTitle);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(0, 20, 0, 20);
    content->setSpacing(16);
    QLabel *product = label(page, 24, 600);
    product->setText(QStringLiteral("Plenwick"));
    content->addWidget(product);
    m_aboutDescription = label(page, 12, 400, Tone::Secondary);
    m_aboutDescription->setWordWrap(true);
    content->addWidget(m_aboutDescription);
    m_aboutVersion = label(page, 11, 400, Tone::Secondary);
    content->addWidget(m_aboutVersion);
    m_websiteButton = button(page);
    m_websiteButton->setObjectName(QStringLiteral("websiteButton"));
    m_websiteButton->setFlat(true);
    m_websiteButton->setCursor(Qt::PointingHandCursor);
    m_websiteButton->setStyleSheet(
        QStringLiteral("QPushButton { color: blue; border: none; text-align: left; padding: 0; }"));
    // An invalid website address makes the click do nothing.
    connect(m_websiteButton, &QPushButton::clicked, this, [] {
        const QUrl url = ProductInfo::websiteUrl();
        if (url.isValid())
            QDesktopServices::openUrl(url);
    });
    content->addWidget(m_websiteButton, 0, Qt::AlignLeft);
    content->addStretch(1);
    m_aboutCredits = label(page, 11, 400, Tone::Secondary);
    content->addWidget(m_aboutCredits);
    layout->addLayout(content, 1);
    return page;
}

// Sets every shown text in the current language and sizes the tab list to fit. It ends by
// re-marking the shown tab's row and page.
void SettingsView::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    setWindowTitle(texts->localizedString(TranslationKey::settings));
    m_title->setText(texts->localizedString(TranslationKey::settings));
    setButtonText(m_doneButton, texts->localizedString(TranslationKey::done));
    m_tabList->setAccessibleName(texts->localizedString(TranslationKey::settings));
    // The tab list is as wide as its longest row needs (side padding, symbol,
    // gap, title), and never narrower than its usual column.
    int listWidth = minimumTabListWidth;
    // listWidth starts at the usual column width and only grows, so a short translation never
    // narrows the list below it.
    for (auto it = m_tabItems.cbegin(); it != m_tabItems.cend(); ++it) {
        const QString title = texts->localizedString(SettingsTabs::titleKey(it.key()));
        it.value()->setText(title);
        listWidth = std::max(listWidth, tabRowWidth(m_tabList->fontMetrics(), title));
    }
    m_tabList->setFixedWidth(listWidth);
    // Every row gets the same size hint, in keeping with the uniform item sizes set on the list.
    for (QListWidgetItem *item : std::as_const(m_tabItems))
        item->setSizeHint(QSize(listWidth, tabRowHeight));
    m_generalTitle->setText(texts->localizedString(TranslationKey::general));
    m_languageHeadline->setText(texts->localizedString(TranslationKey::language));
    m_languageLabel->setText(texts->localizedString(TranslationKey::language) + QLatin1Char(':'));
    m_languageButton->setText(escapeMnemonic(languageName(texts->currentLanguage())));
    m_languageCaption->setText(texts->localizedString(TranslationKey::selectLanguageInterface));
    m_syncTitle->setText(texts->localizedString(TranslationKey::sharingSync));
    m_joinTitle->setText(texts->localizedString(TranslationKey::joinSharedYear));
    m_noticeText->setText(texts->localizedString(TranslationKey::signInToShareMessage));
    m_aboutTitle->setText(texts->localizedString(TranslationKey::about));
    m_aboutDescription->setText(texts->localizedString(TranslationKey::appDescription));
    m_aboutVersion->setText(texts->localizedString(TranslationKey::version));
    setButtonText(m_websiteButton, texts->localizedString(TranslationKey::visitWebsite));
    m_aboutCredits->setText(texts->localizedString(TranslationKey::madeWithLove));
    updateTabList();
}

// selectedTabChanged is emitted only for a real change. The list and the page are refreshed every
// time, which also restores the row marks after list changes that chose no new tab.
void SettingsView::selectTab(SettingsTab tab)
{
    const bool changed = tab != m_selectedTab;
    m_selectedTab = tab;
    updateTabList();
    if (changed)
        emit selectedTabChanged(tab);
}

void SettingsView::takeTabListChoice()
{
    // A click or an arrow key makes a row current and selected. An accessible
    // action clears the selection and then selects its row, or only clears it
    // when its row is the chosen one: the chosen tab stays, and once the action
    // is over its row is marked again.
    QListWidgetItem *shown = m_tabItems.value(m_selectedTab);
    QListWidgetItem *chosen = nullptr;
    const QList<QListWidgetItem *> selected = m_tabList->selectedItems();
    // Any selected row other than the shown one is the new choice. With several such rows, the
    // last one in selection order wins.
    for (QListWidgetItem *item : selected) {
        if (item != shown)
            chosen = item;
    }
    // When only the shown row is selected, a current row that differs from it and is itself
    // selected still counts as a choice.
    if (!chosen && m_tabList->currentItem() != shown && m_tabList->currentItem()
        && m_tabList->currentItem()->isSelected())
        chosen = m_tabList->currentItem();
    for (auto it = m_tabItems.cbegin(); it != m_tabItems.cend(); ++it) {
        if (chosen && it.value() == chosen) {
            selectTab(it.key());
            return;
        }
    }
    // No new choice was made. If the shown row lost its selection or current mark, a queued call
    // restores it after the list has finished its own change.
    if (!shown->isSelected() || m_tabList->currentItem() != shown)
        QMetaObject::invokeMethod(this, &SettingsView::updateTabList, Qt::QueuedConnection);
}

void SettingsView::updateTabList()
{
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor primary = palette().color(QPalette::WindowText);
    // Signals are blocked so that setting the current and selected rows here does not re-enter
    // takeTabListChoice.
    const QSignalBlocker blocker(m_tabList);
    for (auto it = m_tabItems.cbegin(); it != m_tabItems.cend(); ++it) {
        const bool selected = it.key() == m_selectedTab;
        QListWidgetItem *item = it.value();
        // The shown tab's symbol is tinted with the highlight colour and the others with the text
        // colour.
        item->setIcon(SymbolIcons::icon(SettingsTabs::symbolName(it.key()), selected ? accent : primary));
        if (selected)
            m_tabList->setCurrentItem(item);
        item->setSelected(selected);
    }
    // The page index is the tab's position in allCases, matching the order in which the pages were
    // added.
    m_pages->setCurrentIndex(int(SettingsTabs::allCases().indexOf(m_selectedTab)));
}

void SettingsView::updateSignedInState()
{
    SupabaseManager *gateway = m_controller->gateway();
    // A missing gateway counts as signed out.
    const bool signedIn = gateway && gateway->isAuthenticated();
    m_signedInSections->setVisible(signedIn);
    m_notice->setVisible(!signedIn);
}

// Done and Escape both come here. Closing drops any pending timeline to share and its highlight,
// and the signal tells the owner that it was cleared.
void SettingsView::dismissSettings()
{
    if (m_timelineToShare) {
        m_timelineToShare.reset();
        m_share->setHighlightedId(std::nullopt);
        emit timelineToShareCleared();
    }
    accept();
}

void SettingsView::performManualSync()
{
    // Tagged SyncNow, which tells it apart from the Activation sync requested on app activation.
    m_controller->requestSync(SharingController::SyncOrigin::SyncNow);
}

// Syncs on activation only when the window is visible, has been shown longer than the controller's
// grace period, and an account is signed in.
void SettingsView::handleAppDidBecomeActive()
{
    if (!isVisible())
        return;
    // The window's own showing activates the application too; that is no return
    // of the user.
    if (m_shownAt.isValid() && m_shownAt.elapsed() < m_controller->activationGrace().count())
        return;
    SupabaseManager *gateway = m_controller->gateway();
    if (gateway && gateway->isAuthenticated())
        m_controller->requestSync(SharingController::SyncOrigin::Activation);
}

void SettingsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, not from the application's own show, so
    // they restart neither the grace period nor the tab choice.
    if (event->spontaneous())
        return;
    // Starts the grace period that handleAppDidBecomeActive measures against.
    m_shownAt.start();
    // A pending timeline to share opens the window on the sharing tab.
    if (m_timelineToShare)
        selectTab(SettingsTab::Sync);
    m_controller->startAutoSyncTimer();
}

void SettingsView::keyPressEvent(QKeyEvent *event)
{
    // Escape closes the window as Done does; Return presses nothing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        dismissSettings();
        event->accept();
        return;
    }
    // Return and Enter are swallowed rather than passed to QDialog, which would otherwise press a
    // default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Every other key goes to QDialog's own handling.
    QDialog::keyPressEvent(event);
}

void SettingsView::showConfirmation(const QString &message)
{
    // The alert title is the localized settings title, read again at each call.
    const QString title = LocalizationManager::shared()->localizedString(TranslationKey::settings);
    if (alertPresenter()) {
        alertPresenter()(this, title, message);
        return;
    }
    // One alert at a time; a newer message replaces the one shown.
    if (!m_alert) {
        // The box is created once and reused while it is open; WA_DeleteOnClose frees it when it
        // closes.
        m_alert = new QMessageBox(this);
        m_alert->setAttribute(Qt::WA_DeleteOnClose);
        m_alert->setTextFormat(Qt::PlainText);
        m_alert->setWindowModality(Qt::WindowModal);
        // Its only button has the reject role, so that button simply closes the alert.
        m_alert->addButton(escapeMnemonic(LocalizationManager::shared()->localizedString(TranslationKey::ok)),
                           QMessageBox::RejectRole);
    }
    m_alert->setWindowTitle(title);
    m_alert->setText(message);
    // open() shows the box window-modal and returns at once, with no nested event loop.
    m_alert->open();
}
