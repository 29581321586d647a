#include "SettingsView.h"

#include "LocalizationManager.h"
#include "PlainText.h"
#include "ProductInfo.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel *makeLabel(QWidget *parent, int pixelSize, QFont::Weight weight = QFont::Normal, bool secondary = false)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary)
        label->setStyleSheet(QStringLiteral("QLabel { color: palette(placeholder-text); }"));
    return label;
}

QFrame *makeDivider(QWidget *parent, QFrame::Shape shape)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("QFrame { color: rgba(0, 0, 0, 40); }"));
    return line;
}

} // namespace

SettingsView::SettingsView(FileSystemDataManager *fileDataManager, SettingsTab selectedTab,
                           std::optional<FileTimeline> timelineToShare, QWidget *parent)
    : QDialog(parent),
      m_fileDataManager(fileDataManager),
      m_selectedTab(selectedTab),
      m_timelineToShare(std::move(timelineToShare))
{
    setWindowModality(Qt::WindowModal);
    setFixedSize(600, 500);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    header->setAutoFillBackground(true);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 12, 16, 12);
    m_title = makeLabel(header, 16, QFont::DemiBold);
    m_doneButton = new QPushButton(header);
    m_doneButton->setFlat(true);
    m_doneButton->setAutoDefault(false);
    connect(m_doneButton, &QPushButton::clicked, this, &SettingsView::dismissSettings);
    headerLayout->addWidget(m_title);
    headerLayout->addStretch(1);
    headerLayout->addWidget(m_doneButton);
    layout->addWidget(header);
    layout->addWidget(makeDivider(this, QFrame::HLine));

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    auto *tabList = new QWidget(this);
    tabList->setFixedWidth(160);
    tabList->setObjectName(QStringLiteral("tabList"));
    tabList->setStyleSheet(QStringLiteral("#tabList { background: palette(base); }"));
    auto *tabLayout = new QVBoxLayout(tabList);
    tabLayout->setContentsMargins(0, 0, 0, 0);
    tabLayout->setSpacing(0);
    for (SettingsTab tab : SettingsTabs::allCases()) {
        auto *button = new QPushButton(tabList);
        button->setFlat(true);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, tab] { selectTab(tab); });
        tabLayout->addWidget(button);
        m_tabButtons.insert(tab, button);
    }
    tabLayout->addStretch(1);
    body->addWidget(tabList);
    body->addWidget(makeDivider(this, QFrame::VLine));

    m_pages = new QStackedWidget(this);
    m_pages->addWidget(makeGeneralTab());
    m_pages->addWidget(makeSyncTab());
    m_pages->addWidget(makeAboutTab());
    body->addWidget(m_pages, 1);
    layout->addLayout(body, 1);

    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
    updateTabButtons();
}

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

QWidget *SettingsView::makeGeneralTab()
{
    auto *page = new QWidget(this);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(20);
    m_generalTitle = makeLabel(page, 18, QFont::DemiBold);
    layout->addWidget(m_generalTitle);

    auto *box = new QGroupBox(page);
    auto *section = new QVBoxLayout(box);
    section->setSpacing(12);
    m_languageHeadline = makeLabel(box, 13, QFont::Bold);
    section->addWidget(m_languageHeadline);
    auto *row = new QHBoxLayout;
    m_languageLabel = makeLabel(box, 13);
    m_languageButton = new QToolButton(box);
    m_languageButton->setPopupMode(QToolButton::InstantPopup);
    m_languageButton->setCursor(Qt::PointingHandCursor);
    m_languageButton->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(128, 128, 128, 26); border: none; border-radius: 8px; padding: 6px 12px; }"
        "QToolButton::menu-indicator { image: none; width: 0px; }"));
    auto *menu = new QMenu(m_languageButton);
    for (SupportedLanguage language : SupportedLanguages::allCases()) {
        QAction *action = menu->addAction(languageName(language));
        connect(action, &QAction::triggered, this,
                [language] { LocalizationManager::shared()->setLanguage(language); });
    }
    m_languageButton->setMenu(menu);
    row->addWidget(m_languageLabel);
    row->addStretch(1);
    row->addWidget(m_languageButton);
    section->addLayout(row);
    m_languageCaption = makeLabel(box, 10, QFont::Normal, true);
    m_languageCaption->setWordWrap(true);
    section->addWidget(m_languageCaption);
    layout->addWidget(box);
    layout->addStretch(1);
    return page;
}

QWidget *SettingsView::makeSyncTab()
{
    auto *page = new QWidget(this);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(20);
    m_syncTitle = makeLabel(page, 18, QFont::DemiBold);
    layout->addWidget(m_syncTitle);
    layout->addStretch(1);
    return page;
}

QWidget *SettingsView::makeAboutTab()
{
    auto *page = new QWidget(this);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(20);
    m_aboutTitle = makeLabel(page, 18, QFont::DemiBold);
    layout->addWidget(m_aboutTitle);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(0, 20, 0, 20);
    content->setSpacing(16);
    QLabel *product = makeLabel(page, 24, QFont::DemiBold);
    product->setText(QStringLiteral("Plenwick"));
    content->addWidget(product);
    m_aboutDescription = makeLabel(page, 11, QFont::Normal, true);
    m_aboutDescription->setWordWrap(true);
    content->addWidget(m_aboutDescription);
    m_aboutVersion = makeLabel(page, 10, QFont::Normal, true);
    content->addWidget(m_aboutVersion);
    m_websiteButton = new QPushButton(page);
    m_websiteButton->setFlat(true);
    m_websiteButton->setAutoDefault(false);
    m_websiteButton->setCursor(Qt::PointingHandCursor);
    m_websiteButton->setStyleSheet(QStringLiteral("QPushButton { color: blue; border: none; text-align: left; padding: 0; }"));
    connect(m_websiteButton, &QPushButton::clicked, this, [] {
        const QUrl url = ProductInfo::websiteUrl();
        if (url.isValid())
            QDesktopServices::openUrl(url);
    });
    content->addWidget(m_websiteButton, 0, Qt::AlignLeft);
    content->addStretch(1);
    m_aboutCredits = makeLabel(page, 10, QFont::Normal, true);
    content->addWidget(m_aboutCredits);
    layout->addLayout(content, 1);
    return page;
}

void SettingsView::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    setWindowTitle(texts->localizedString(TranslationKey::settings));
    m_title->setText(texts->localizedString(TranslationKey::settings));
    m_doneButton->setText(escapeMnemonic(texts->localizedString(TranslationKey::done)));
    for (auto it = m_tabButtons.cbegin(); it != m_tabButtons.cend(); ++it)
        it.value()->setText(escapeMnemonic(texts->localizedString(SettingsTabs::titleKey(it.key()))));
    m_generalTitle->setText(texts->localizedString(TranslationKey::general));
    m_languageHeadline->setText(texts->localizedString(TranslationKey::language));
    m_languageLabel->setText(texts->localizedString(TranslationKey::language) + QLatin1Char(':'));
    m_languageButton->setText(languageName(texts->currentLanguage()) + QStringLiteral("  ▾"));
    m_languageCaption->setText(texts->localizedString(TranslationKey::selectLanguageInterface));
    m_syncTitle->setText(texts->localizedString(TranslationKey::sharingSync));
    m_aboutTitle->setText(texts->localizedString(TranslationKey::about));
    m_aboutDescription->setText(texts->localizedString(TranslationKey::appDescription));
    m_aboutVersion->setText(texts->localizedString(TranslationKey::version));
    m_websiteButton->setText(escapeMnemonic(texts->localizedString(TranslationKey::visitWebsite)));
    m_aboutCredits->setText(texts->localizedString(TranslationKey::madeWithLove));
}

void SettingsView::selectTab(SettingsTab tab)
{
    const bool changed = tab != m_selectedTab;
    m_selectedTab = tab;
    updateTabButtons();
    if (changed)
        emit selectedTabChanged(tab);
}

void SettingsView::updateTabButtons()
{
    const QList<SettingsTab> tabs = SettingsTabs::allCases();
    for (auto it = m_tabButtons.cbegin(); it != m_tabButtons.cend(); ++it) {
        const bool selected = it.key() == m_selectedTab;
        it.value()->setChecked(selected);
        it.value()->setStyleSheet(selected
            ? QStringLiteral("QPushButton { text-align: left; padding: 8px 16px; border: none;"
                             " color: palette(highlight); background: rgba(0, 120, 215, 26); }")
            : QStringLiteral("QPushButton { text-align: left; padding: 8px 16px; border: none;"
                             " color: palette(text); background: transparent; }"));
    }
    m_pages->setCurrentIndex(int(tabs.indexOf(m_selectedTab)));
}

void SettingsView::dismissSettings()
{
    if (m_timelineToShare) {
        m_timelineToShare.reset();
        emit timelineToShareCleared();
    }
    accept();
}

void SettingsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_timelineToShare)
        selectTab(SettingsTab::Sync);
}
