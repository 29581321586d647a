/*
 * Lays out the bar's controls by hand. The actions button sits at the top right. In the space
 * between the leading gap and that button sits either the year tab strip, the compact picker or
 * the no-years label. setYears stores the years, passes them to the strip and the picker, rebuilds
 * the actions menu and calls updateYearArea. updateYearArea chooses the visible control from the
 * width and the selection, then calls layoutChildren. Both menus are rebuilt from the stored years
 * whenever they open.
 */
#include "TopBarView.h"

#include "ElidedName.h"
#include "LocalizationManager.h"
#include "PlainText.h"
#include "YearPickerButton.h"
#include "YearTabStrip.h"

#include <QLabel>
#include <QMenu>
#include <QToolButton>

namespace {
constexpr int actionsMenuWidth = 36;
constexpr int actionsMenuHeight = 24;
constexpr int stripHeight = 48;
constexpr int spacing = 8;

// Wraps an already elided name in straight double quotes for the menu entries.
QString quoted(const QString &name)
{
    return QStringLiteral("\"") + name + QStringLiteral("\"");
}
} // namespace

TopBarView::TopBarView(QWidget *parent) : PassThroughWidget(parent)
{
    m_tabStrip = new YearTabStrip(this);
    m_yearPicker = new YearPickerButton(this);
    m_yearPicker->menu()->setToolTipsVisible(true);
    // The picker menu is filled just before it opens, from m_timelines.
    connect(m_yearPicker->menu(), &QMenu::aboutToShow, this, &TopBarView::rebuildYearPickerMenu);

    m_noYearLabel = new QLabel(this);
    m_noYearLabel->setObjectName(QStringLiteral("noYearLabel"));
    m_noYearLabel->setTextFormat(Qt::PlainText);
    QFont body = m_noYearLabel->font();
    body.setPixelSize(13);
    m_noYearLabel->setFont(body);
    m_noYearLabel->setStyleSheet(QStringLiteral("QLabel { color: gray; background: transparent; }"));
    m_noYearLabel->setAlignment(Qt::AlignCenter);

    m_actionsButton = new QToolButton(this);
    m_actionsButton->setObjectName(QStringLiteral("actionsButton"));
    m_actionsButton->setText(QStringLiteral("•••"));
    QFont dots = m_actionsButton->font();
    dots.setPixelSize(12);
    dots.setBold(true);
    m_actionsButton->setFont(dots);
    m_actionsButton->setPopupMode(QToolButton::InstantPopup);
    m_actionsButton->setCursor(Qt::PointingHandCursor);
    m_actionsButton->setStyleSheet(
        QStringLiteral("QToolButton { color: black; border: none; background: transparent; padding: 6px; }"
                       "QToolButton::menu-indicator { image: none; width: 0px; }"));
    // The menu is parented to the button, so it is deleted with it.
    m_actionsButton->setMenu(new QMenu(m_actionsButton));
    m_actionsButton->menu()->setToolTipsVisible(true);
    connect(m_actionsButton->menu(), &QMenu::aboutToShow, this, &TopBarView::rebuildActionsMenu);

    // Runs when the texts change. The menu entries and the label's width depend on the language,
    // so the menu is rebuilt and the children are laid out again.
    LocalizationManager::bindTexts(this, [this] {
        m_noYearLabel->setText(LocalizationManager::shared()->localizedString(TranslationKey::noYearsAvailable));
        rebuildActionsMenu();
        layoutChildren();
    });
    // Chooses the visible year control and lays everything out before any setYears.
    updateYearArea();
}

QMenu *TopBarView::yearPickerMenu() const
{
    return m_yearPicker->menu();
}

void TopBarView::setYears(const QList<FileTimeline> &timelines, const std::optional<FileTimeline> &selectedYear)
{
    m_timelines = timelines;
    m_selectedYear = selectedYear;
    // The strip and the picker receive only the selected id. The full year is kept here for the
    // menus.
    m_tabStrip->setTimelines(timelines, selectedYear ? std::optional<QUuid>(selectedYear->id) : std::nullopt);
    m_yearPicker->setYearName(selectedYear ? selectedYear->name : QString());
    m_yearPicker->setYearId(selectedYear ? std::optional<QUuid>(selectedYear->id) : std::nullopt);
    rebuildActionsMenu();
    updateYearArea();
}

void TopBarView::rebuildActionsMenu()
{
    QMenu *menu = m_actionsButton->menu();
    // The actions added by the menu are owned by it, so clear removes them along with their
    // connections.
    menu->clear();
    LocalizationManager *texts = LocalizationManager::shared();
    QAction *add = menu->addAction(escapeMnemonic(texts->localizedString(TranslationKey::addNewYear)));
    connect(add, &QAction::triggered, this, &TopBarView::addYearRequested);
    if (m_selectedYear) {
        // The year is captured by value, so the signals carry the year as it was when the menu was
        // built, even after a later setYears.
        const FileTimeline year = *m_selectedYear;
        // Long names are cut to the menu width, and the tooltip is made from both the full name
        // and the cut name.
        const QString name = ElidedName::elided(year.name, menu->font(), ElidedName::maximumMenuWidth);
        menu->addSeparator();
        QAction *rename = menu->addAction(
            escapeMnemonic(texts->localizedString(TranslationKey::renameYear) + QLatin1Char(' ') + quoted(name)));
        rename->setToolTip(ElidedName::toolTip(year.name, name));
        connect(rename, &QAction::triggered, this, [this, year] { emit renameYearRequested(year); });
        QAction *remove = menu->addAction(
            escapeMnemonic(texts->localizedString(TranslationKey::removeYear) + QLatin1Char(' ') + quoted(name)));
        remove->setToolTip(ElidedName::toolTip(year.name, name));
        connect(remove, &QAction::triggered, this, [this, year] { emit deleteYearRequested(year); });
    } else {
        // Without a selection, rename is left out and remove is listed but disabled.
        QAction *remove = menu->addAction(escapeMnemonic(texts->localizedString(TranslationKey::removeYear)));
        remove->setEnabled(false);
    }
    menu->addSeparator();
    QAction *settings = menu->addAction(escapeMnemonic(texts->localizedString(TranslationKey::settings)));
    connect(settings, &QAction::triggered, this, &TopBarView::settingsRequested);
}

void TopBarView::rebuildYearPickerMenu()
{
    QMenu *menu = m_yearPicker->menu();
    menu->clear();
    for (const FileTimeline &year : std::as_const(m_timelines)) {
        const QString name = ElidedName::elided(year.name, menu->font(), ElidedName::maximumMenuWidth);
        QAction *action = menu->addAction(escapeMnemonic(name));
        action->setToolTip(ElidedName::toolTip(year.name, name));
        connect(action, &QAction::triggered, this, [this, year] { emit yearChosen(year); });
    }
}

void TopBarView::updateYearArea()
{
    // A wide bar shows only the tabs. A narrow bar shows the picker when a year is selected, and
    // otherwise the no-years label.
    const bool wide = isWide();
    m_tabStrip->setVisible(wide);
    m_yearPicker->setVisible(!wide && m_selectedYear.has_value());
    m_noYearLabel->setVisible(!wide && !m_selectedYear.has_value());
    layoutChildren();
}

void TopBarView::resizeEvent(QResizeEvent *event)
{
    PassThroughWidget::resizeEvent(event);
    // Crossing the narrow limit switches controls, so each resize redoes the choice and not just
    // the geometry.
    updateYearArea();
}

void TopBarView::layoutChildren()
{
    const int w = width();
    // With barTop 24 and barHeight 24, the line centre is at 36.
    const int lineCentre = barTop + barHeight / 2;
    m_actionsButton->setGeometry(w - trailingSpace - actionsMenuWidth, barTop, actionsMenuWidth, actionsMenuHeight);

    // The year area lies between the leading space and the actions menu.
    const int areaLeft = leadingSpace + spacing;
    // Example: a bar 600 wide gives areaLeft 76 + 8 = 84 and areaRight 600 - 2 - 36 - 8 = 554.
    // That makes the area 470 wide with its centre at 319.
    const int areaRight = w - trailingSpace - actionsMenuWidth - spacing;
    // The width is clamped at zero for bars too narrow to leave any space.
    const int areaWidth = std::max(0, areaRight - areaLeft);
    const int areaCentre = areaLeft + areaWidth / 2;

    // The strip is 48 tall and starts 20 above the line centre, so with a centre of 36 it spans 16
    // to 64.
    m_tabStrip->setGeometry(areaLeft, lineCentre - 20, areaWidth, stripHeight);

    const QSize picker = m_yearPicker->sizeHint();
    m_yearPicker->setGeometry(areaCentre - picker.width() / 2, lineCentre - picker.height() / 2, picker.width(),
                              picker.height());

    // The label never grows wider than the area, and it stays centred in it.
    const int labelWidth = std::min(areaWidth, m_noYearLabel->sizeHint().width());
    m_noYearLabel->setGeometry(areaCentre - labelWidth / 2, barTop, labelWidth, barHeight);
}
