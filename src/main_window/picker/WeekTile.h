#pragma once

#include <QWidget>

// One week of the week picker's grid: its number on white, on the filled-week
// green when the week has a card, dimmed when the week is still to come. Only a
// free week that is not in the future can be tapped.
class WeekTile : public QWidget
{
    Q_OBJECT

public:
    static constexpr int tileHeight = 28;

    explicit WeekTile(int week, QWidget *parent = nullptr);

    int week() const { return m_week; }
    void setState(bool filled, bool future);
    bool isFilled() const { return m_filled; }
    bool isFuture() const { return m_future; }
    bool isTappable() const { return !m_filled && !m_future; }

    QSize sizeHint() const override { return {44, tileHeight}; }
    QSize minimumSizeHint() const override { return {10, tileHeight}; }

signals:
    void tapped(int week);
    void hovered(bool hovering, int week);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    int m_week;
    bool m_filled = false;
    bool m_future = false;
    bool m_pressed = false;
};
