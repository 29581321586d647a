/*
 * Shows what stands in for the cards when there are none to show: a loading indicator with a
 * title, a no-year text, a welcome page with the logo and two buttons, or an empty page with an
 * Add First Card button. Each page is built the first time its state is current while the view is
 * visible, then only shown or hidden. Both setState and showEvent run showPagesFor and then
 * applyTexts, so a page built late still gets its text and centred geometry. The two loading
 * states share one page and differ only in its label.
 */
#include "ContentStateView.h"

#include "ImageResources.h"
#include "LocalizationManager.h"
#include "PlainText.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Fixed size of the logo label in points; showLogo scales the picture to this times the device
// ratio, so at ratio 2 it fits within 720 by 320 device pixels.
constexpr QSize logoSize(360, 160);

// Keeps the widget's font family and other attributes but forces 13 pixels, whatever size the
// widget's own font has.
QFont bodyFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setPixelSize(13);
    return font;
}

// Plain text format keeps translated strings from being read as rich text; the transparent
// background lets what lies behind the view show through.
QLabel *makeText(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(bodyFont(label));
    label->setStyleSheet(QStringLiteral("QLabel { color: black; background: transparent; }"));
    return label;
}

// The drop shadow effect is parented to the button, and setGraphicsEffect hands it to the button
// as well.
QPushButton *makeWelcomeButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFont(bodyFont(button));
    button->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus with the cards.
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: black; background: white; border: none; border-radius: 8px; padding: 10px 20px; }"
        "QPushButton:pressed { background: #F0F0F0; }"));
    auto *shadow = new QGraphicsDropShadowEffect(button);
    // 0.1 * 255 is 25.5, truncated to an alpha of 25.
    shadow->setColor(QColor(0, 0, 0, int(0.1 * 255)));
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 1);
    button->setGraphicsEffect(shadow);
    return button;
}

} // namespace

ContentStateView::ContentStateView(QWidget *parent) : PassThroughWidget(parent)
{
    // Hands applyTexts to the localization manager so the labels can follow a change of language.
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

void ContentStateView::buildLoadingPage()
{
    // An indeterminate progress indicator over its title.
    m_loadingPage = new QWidget(this);
    // Created hidden: only showPagesFor decides which page is visible.
    m_loadingPage->hide();
    auto *loading = new QVBoxLayout(m_loadingPage);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(8);
    m_progress = new QProgressBar(m_loadingPage);
    // A range of 0 to 0 puts QProgressBar into its busy, indeterminate mode.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(120, 6);
    m_loadingLabel = makeText(m_loadingPage);
    loading->addWidget(m_progress, 0, Qt::AlignHCenter);
    loading->addWidget(m_loadingLabel, 0, Qt::AlignHCenter);
}

void ContentStateView::buildNoYearText()
{
    m_noYearText = makeText(this);
    m_noYearText->hide();
}

void ContentStateView::buildWelcomePage()
{
    // The logo and two buttons.
    m_welcomePage = new QWidget(this);
    m_welcomePage->hide();
    auto *welcome = new QVBoxLayout(m_welcomePage);
    welcome->setContentsMargins(0, 0, 0, 0);
    welcome->setSpacing(16);
    m_logo = new QLabel(m_welcomePage);
    m_logo->setObjectName(QStringLiteral("logo"));
    m_logo->setFixedSize(logoSize);
    m_logo->setAlignment(Qt::AlignCenter);
    // The logo is drawn the first time the page shows.
    welcome->addWidget(m_logo, 0, Qt::AlignHCenter);
    auto *buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 24, 0, 0);
    buttons->setSpacing(16);
    m_createFirstYear = makeWelcomeButton(m_welcomePage);
    m_createFirstYear->setObjectName(QStringLiteral("createFirstYearButton"));
    m_signInToShare = makeWelcomeButton(m_welcomePage);
    m_signInToShare->setObjectName(QStringLiteral("signInToShareButton"));
    buttons->addWidget(m_createFirstYear, 0, Qt::AlignHCenter);
    buttons->addWidget(m_signInToShare, 0, Qt::AlignHCenter);
    welcome->addLayout(buttons);
    connect(m_createFirstYear, &QPushButton::clicked, this, &ContentStateView::createFirstYearClicked);
    connect(m_signInToShare, &QPushButton::clicked, this, &ContentStateView::signInToShareClicked);
}

void ContentStateView::buildEmptyPage()
{
    // A line of text and the Add First Card button.
    m_emptyPage = new QWidget(this);
    m_emptyPage->hide();
    auto *empty = new QVBoxLayout(m_emptyPage);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(8);
    m_noCardsText = makeText(m_emptyPage);
    m_addFirstCard = new QPushButton(m_emptyPage);
    m_addFirstCard->setObjectName(QStringLiteral("addFirstCardButton"));
    m_addFirstCard->setFont(bodyFont(m_addFirstCard));
    m_addFirstCard->setCursor(Qt::PointingHandCursor);
    m_addFirstCard->setFocusPolicy(Qt::TabFocus);
    m_addFirstCard->setStyleSheet(QStringLiteral(
        "QPushButton { color: black; background: #CCE4EF; border: none; border-radius: 8px; padding: 8px 16px; }"
        "QPushButton:pressed { background: #B8D6E4; }"));
    empty->addWidget(m_noCardsText, 0, Qt::AlignHCenter);
    empty->addWidget(m_addFirstCard, 0, Qt::AlignHCenter);
    connect(m_addFirstCard, &QPushButton::clicked, this, &ContentStateView::addFirstCardClicked);
}

bool ContentStateView::buildPageFor(State state)
{
    // Calls the builder through the member pointer only when the page pointer is still null, so
    // each page is built at most once; true means it was built now.
    const auto build = [this](const QWidget *page, void (ContentStateView::*make)()) {
        if (page)
            return false;
        (this->*make)();
        return true;
    };
    switch (state) {
    case State::LoadingYears:
    case State::LoadingCards:
        return build(m_loadingPage, &ContentStateView::buildLoadingPage);
    case State::NoYearSelected:
        return build(m_noYearText, &ContentStateView::buildNoYearText);
    case State::Welcome:
        return build(m_welcomePage, &ContentStateView::buildWelcomePage);
    case State::EmptyCards:
        return build(m_emptyPage, &ContentStateView::buildEmptyPage);
    // Cards has no page of its own here.
    case State::Cards:
        break;
    }
    return false;
}

QString ContentStateView::textFor(State state) const
{
    LocalizationManager *texts = LocalizationManager::shared();
    switch (state) {
    case State::LoadingCards:
        // The loading-cards title includes the year name stored by setState.
        return texts->localizedString(TranslationKey::loadingCards, m_yearName);
    case State::LoadingYears:
    // Years exist but none is selected yet: the first one is about to be.
    case State::NoYearSelected:
        return texts->localizedString(TranslationKey::loadingYears);
    case State::EmptyCards:
        return texts->localizedString(TranslationKey::noCardsYet);
    case State::Welcome:
    case State::Cards:
        break;
    }
    // Welcome and Cards have no text from here: the welcome buttons take theirs directly in
    // applyTexts.
    return QString();
}

void ContentStateView::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    // The loading label is shared by both loading states, so it reads the loading-cards text only
    // while that is the current state and the loading-years text otherwise, even when no loading
    // state is current.
    if (m_loadingLabel)
        m_loadingLabel->setText(textFor(m_state == State::LoadingCards ? State::LoadingCards : State::LoadingYears));
    if (m_noYearText)
        m_noYearText->setText(textFor(State::NoYearSelected));
    if (m_welcomePage) {
        // The two welcome buttons are built together with m_welcomePage, so the page pointer alone
        // tells they exist.
        m_createFirstYear->setText(escapeMnemonic(texts->localizedString(TranslationKey::createFirstYear)));
        m_signInToShare->setText(escapeMnemonic(texts->localizedString(TranslationKey::signInToShare)));
    }
    if (m_emptyPage) {
        m_noCardsText->setText(textFor(State::EmptyCards));
        m_addFirstCard->setText(escapeMnemonic(texts->localizedString(TranslationKey::addFirstCard)));
    }
    // New texts change the pages' size hints, so the pages are centred again afterwards.
    layoutPages();
}

void ContentStateView::setState(State state, const QString &yearName)
{
    m_state = state;
    // Kept for textFor, which needs it whenever applyTexts runs later.
    m_yearName = yearName;
    showPagesFor(state);
    applyTexts();
}

void ContentStateView::showEvent(QShowEvent *event)
{
    PassThroughWidget::showEvent(event);
    // A page asked for while the view was hidden is built here, on the first show.
    showPagesFor(m_state);
    applyTexts();
}

void ContentStateView::showPagesFor(State state)
{
    // While this view is not on screen, a page not built yet waits until it is.
    if (isVisible())
        buildPageFor(state);
    const bool loading = state == State::LoadingYears || state == State::LoadingCards;
    if (m_loadingPage)
        m_loadingPage->setVisible(loading);
    if (m_noYearText)
        m_noYearText->setVisible(state == State::NoYearSelected);
    if (m_welcomePage) {
        // The logo is loaded and scaled only when the welcome page is about to show; if the
        // resource is missing the pixmap stays null and the load is tried again on the next show.
        if (state == State::Welcome && m_logo->pixmap().isNull())
            showLogo();
        m_welcomePage->setVisible(state == State::Welcome);
    }
    if (m_emptyPage)
        m_emptyPage->setVisible(state == State::EmptyCards);
}

void ContentStateView::showLogo()
{
    const QPixmap logo = ImageResources::pixmap(QStringLiteral("Logo"));
    if (logo.isNull())
        return;
    // Scaled for the density the label has at this moment.
    const qreal ratio = m_logo->devicePixelRatioF();
    QPixmap scaled = logo.scaled(logoSize * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    m_logo->setPixmap(scaled);
}

void ContentStateView::resizeEvent(QResizeEvent *event)
{
    PassThroughWidget::resizeEvent(event);
    layoutPages();
}

void ContentStateView::layoutPages()
{
    const QRect area = rect();
    // The cast gives all four pointers one type, as a braced list needs; m_noYearText is a QLabel.
    for (QWidget *page : {m_loadingPage, static_cast<QWidget *>(m_noYearText), m_welcomePage, m_emptyPage}) {
        // Skips pages not built yet and pages hidden by showPagesFor.
        if (!page || page->isHidden())
            continue;
        page->adjustSize();
        // The size wanted is bounded by the view: in a view 300 points wide, a page wanting 360
        // gets 300.
        QSize size = page->sizeHint().expandedTo(page->minimumSizeHint());
        size = size.boundedTo(area.size());
        // Centred on rect().center(): in an 800 by 600 view the centre is (399, 299), so a page
        // 360 wide starts at x 219.
        page->setGeometry(
            QRect(QPoint(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2), size));
    }
}
