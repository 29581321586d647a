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

constexpr QSize logoSize(360, 160);

QFont bodyFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setPixelSize(13);
    return font;
}

QLabel *makeText(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(bodyFont(label));
    label->setStyleSheet(QStringLiteral("QLabel { color: black; background: transparent; }"));
    return label;
}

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
    shadow->setColor(QColor(0, 0, 0, int(0.1 * 255)));
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 1);
    button->setGraphicsEffect(shadow);
    return button;
}

} // namespace

ContentStateView::ContentStateView(QWidget *parent) : PassThroughWidget(parent)
{
    // Loading: an indeterminate progress indicator over its title.
    m_loadingPage = new QWidget(this);
    auto *loading = new QVBoxLayout(m_loadingPage);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(8);
    m_progress = new QProgressBar(m_loadingPage);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(120, 6);
    m_loadingLabel = makeText(m_loadingPage);
    loading->addWidget(m_progress, 0, Qt::AlignHCenter);
    loading->addWidget(m_loadingLabel, 0, Qt::AlignHCenter);

    m_noYearText = makeText(this);

    // Welcome: the logo and two buttons.
    m_welcomePage = new QWidget(this);
    auto *welcome = new QVBoxLayout(m_welcomePage);
    welcome->setContentsMargins(0, 0, 0, 0);
    welcome->setSpacing(16);
    m_logo = new QLabel(m_welcomePage);
    m_logo->setFixedSize(logoSize);
    m_logo->setAlignment(Qt::AlignCenter);
    // The logo is drawn the first time the welcome page shows (setState): most
    // starts never show it, and decoding it would delay the first window.
    welcome->addWidget(m_logo, 0, Qt::AlignHCenter);
    auto *buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 24, 0, 0);
    buttons->setSpacing(16);
    m_createFirstYear = makeWelcomeButton(m_welcomePage);
    m_signInToShare = makeWelcomeButton(m_welcomePage);
    buttons->addWidget(m_createFirstYear, 0, Qt::AlignHCenter);
    buttons->addWidget(m_signInToShare, 0, Qt::AlignHCenter);
    welcome->addLayout(buttons);
    connect(m_createFirstYear, &QPushButton::clicked, this, &ContentStateView::createFirstYearClicked);
    connect(m_signInToShare, &QPushButton::clicked, this, &ContentStateView::signInToShareClicked);

    // Empty year: a line of text and the Add First Card button.
    m_emptyPage = new QWidget(this);
    auto *empty = new QVBoxLayout(m_emptyPage);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->setSpacing(8);
    m_noCardsText = makeText(m_emptyPage);
    m_addFirstCard = new QPushButton(m_emptyPage);
    m_addFirstCard->setFont(bodyFont(m_addFirstCard));
    m_addFirstCard->setCursor(Qt::PointingHandCursor);
    m_addFirstCard->setFocusPolicy(Qt::TabFocus);
    m_addFirstCard->setStyleSheet(QStringLiteral(
        "QPushButton { color: black; background: #CCE4EF; border: none; border-radius: 8px; padding: 8px 16px; }"
        "QPushButton:pressed { background: #B8D6E4; }"));
    empty->addWidget(m_noCardsText, 0, Qt::AlignHCenter);
    empty->addWidget(m_addFirstCard, 0, Qt::AlignHCenter);
    connect(m_addFirstCard, &QPushButton::clicked, this, &ContentStateView::addFirstCardClicked);

    // Only the page on show is laid out (a page is laid out as it comes on
    // show): sizing the others would polish their styled buttons while the
    // window opens.
    showPagesFor(m_state);
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

void ContentStateView::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    if (m_state == State::LoadingCards)
        m_loadingLabel->setText(texts->localizedString(TranslationKey::loadingCards, m_yearName));
    else
        m_loadingLabel->setText(texts->localizedString(TranslationKey::loadingYears));
    // Years exist but none is selected yet: the first one is about to be.
    m_noYearText->setText(texts->localizedString(TranslationKey::loadingYears));
    m_createFirstYear->setText(escapeMnemonic(texts->localizedString(TranslationKey::createFirstYear)));
    m_signInToShare->setText(escapeMnemonic(texts->localizedString(TranslationKey::signInToShare)));
    m_noCardsText->setText(texts->localizedString(TranslationKey::noCardsYet));
    m_addFirstCard->setText(escapeMnemonic(texts->localizedString(TranslationKey::addFirstCard)));
    layoutPages();
}

void ContentStateView::setState(State state, const QString &yearName)
{
    m_state = state;
    m_yearName = yearName;
    showPagesFor(state);
    applyTexts();
}

void ContentStateView::showPagesFor(State state)
{
    m_loadingPage->setVisible(state == State::LoadingYears || state == State::LoadingCards);
    m_noYearText->setVisible(state == State::NoYearSelected);
    if (state == State::Welcome && m_logo->pixmap().isNull())
        showLogo();
    m_welcomePage->setVisible(state == State::Welcome);
    m_emptyPage->setVisible(state == State::EmptyCards);
}

void ContentStateView::showLogo()
{
    const QPixmap logo = ImageResources::pixmap(QStringLiteral("Logo"));
    if (logo.isNull())
        return;
    const qreal ratio = m_logo->devicePixelRatioF();
    QPixmap scaled = logo.scaled(logoSize * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    m_logo->setPixmap(scaled);
}

QString ContentStateView::shownText() const
{
    switch (m_state) {
    case State::LoadingYears:
    case State::LoadingCards:
        return m_loadingLabel->text();
    case State::NoYearSelected:
        return m_noYearText->text();
    case State::EmptyCards:
        return m_noCardsText->text();
    case State::Welcome:
    case State::Cards:
        break;
    }
    return QString();
}

void ContentStateView::resizeEvent(QResizeEvent *event)
{
    PassThroughWidget::resizeEvent(event);
    layoutPages();
}

void ContentStateView::layoutPages()
{
    const QRect area = rect();
    for (QWidget *page : {m_loadingPage, static_cast<QWidget *>(m_noYearText), m_welcomePage, m_emptyPage}) {
        if (page->isHidden())
            continue;
        page->adjustSize();
        QSize size = page->sizeHint().expandedTo(page->minimumSizeHint());
        size = size.boundedTo(area.size());
        page->setGeometry(
            QRect(QPoint(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2), size));
    }
}
