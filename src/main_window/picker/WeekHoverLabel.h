#pragma once

#include <QWidget>

// The small label over the hovered week of the picker: the month's name and the
// week's date range ("January" / "5 Jan – 11 Jan").
class WeekHoverLabel : public QWidget
{
    Q_OBJECT

public:
    explicit WeekHoverLabel(QWidget *parent = nullptr);

    void setTexts(const QString &month, const QString &range);
    QString month() const { return m_month; }
    QString range() const { return m_range; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont monthFont() const;
    QFont rangeFont() const;

    QString m_month;
    QString m_range;
};
