#pragma once

#include "FileTimeline.h"

#include <QToolButton>

// The compact year picker of the narrow top bar: a light blue capsule with the
// selected year's name and a chevron; a click anywhere on it opens a menu of all
// years in the store's order. The window fills the menu when it opens.
class YearPickerButton : public QToolButton
{
    Q_OBJECT

public:
    explicit YearPickerButton(QWidget *parent = nullptr);

    void setYearName(const QString &name);
    QString yearName() const { return m_name; }
    // The name as the button shows it: cut in the middle when it is very long.
    QString shownName() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont nameFont() const;

    QString m_name;
};
