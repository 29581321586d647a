/*
 * A clickable tile for one week number, drawn as a rounded box whose fill, opacity and cursor
 * follow its filled and future state. A left press and a left release inside the tile emit tapped,
 * but only when the tile is tappable; entering and leaving emit hovered with the week. An
 * accessibility factory, installed once per process by the first tile built, exposes each tile as
 * a button whose press action emits the same tapped signal. The accessible name combines the
 * localized word for week with the number.
 */
#include "WeekTile.h"

#include "ColorFromHex.h"
#include "LocalizationManager.h"

#include <QAccessibleWidget>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

// A tile is a button to assistive technologies: pressed through its action it
// does what a click does, and a week that cannot be chosen is shown disabled.
class WeekTileAccessible : public QAccessibleWidget
{
public:
    explicit WeekTileAccessible(WeekTile *tile) : QAccessibleWidget(tile, QAccessible::Button) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Filled or future weeks are reported as disabled, matching the cursor and the click rule.
        if (!tile()->isTappable())
            state.disabled = true;
        return state;
    }
    QStringList actionNames() const override
    {
        // A week that cannot be tapped offers no action at all.
        return tile()->isTappable() ? QStringList{pressAction()} : QStringList();
    }
    void doAction(const QString &actionName) override
    {
        // Tappability is checked again, since the state may change between listing the action and
        // invoking it.
        if (actionName == pressAction() && tile()->isTappable())
            emit tile()->tapped(tile()->week());
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    WeekTile *tile() const { return static_cast<WeekTile *>(widget()); }
};

QAccessibleInterface *makeWeekTileAccessible(const QString &className, QObject *object)
{
    // The factory is consulted for every accessible object. It answers only for WeekTile widgets
    // and returns null for everything else, so other handling takes over.
    if (className == QLatin1String("WeekTile") && object && object->isWidgetType())
        return new WeekTileAccessible(static_cast<WeekTile *>(object));
    return nullptr;
}

} // namespace

WeekTile::WeekTile(int week, QWidget *parent) : QWidget(parent), m_week(week)
{
    // A function-local static is initialized once per process, so the factory is installed a
    // single time however many tiles are made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(makeWeekTileAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // The name is the localized word for week, a space and the number; for week 5 it ends in " 5".
    LocalizationManager::bindTexts(this, [this] {
        setAccessibleName(LocalizationManager::shared()->localizedString(TranslationKey::week) + QLatin1Char(' ')
                          + QString::number(m_week));
    });
    setFixedHeight(tileHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
}

void WeekTile::setState(bool filled, bool future)
{
    // An unchanged state skips the cursor change and the repaint.
    if (filled == m_filled && future == m_future)
        return;
    m_filled = filled;
    m_future = future;
    setCursor(isTappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void WeekTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Future weeks draw at 30% opacity. The number's own 0.3 alpha below stacks on this, ending
    // near 0.09.
    painter.setOpacity(m_future ? 0.3 : 1.0);
    // The half-pixel inset puts the 1 px outline on pixel centres, so it stays crisp and is not
    // clipped at the edge.
    const QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(tile, 6, 6);
    painter.fillPath(path, m_filled ? colorFromHex(u"CFFF99") : QColor(Qt::white));
    if (m_filled) {
        QColor shade = Qt::black;
        shade.setAlphaF(0.05f);
        // A 5% black wash darkens the green slightly.
        painter.fillPath(path, shade);
    }
    QColor outline = Qt::gray;
    outline.setAlphaF(0.2f);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(path);

    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    QColor number = Qt::black;
    if (m_future)
        number.setAlphaF(0.3f);
    painter.setPen(number);
    painter.drawText(rect(), Qt::AlignCenter, QString::number(m_week));
}

void WeekTile::mousePressEvent(QMouseEvent *event)
{
    // Records whether this was a left-button press; accepting it keeps the release coming to this
    // tile.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void WeekTile::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs a left press, then a left release inside the tile; releasing outside cancels
    // it.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click && isTappable())
        emit tapped(m_week);
}

void WeekTile::enterEvent(QEnterEvent *)
{
    emit hovered(true, m_week);
}

void WeekTile::leaveEvent(QEvent *)
{
    emit hovered(false, m_week);
}
