#pragma once

#include <QAbstractButton>

// The round add-card button of the bottom-right corner: a light green disc with
// a dark navy plus. Opens the new-card sheet.
class AddCardButton : public QAbstractButton
{
    Q_OBJECT

public:
    static constexpr int diameter = 44;    // a 14 pixel symbol with 15 pixels around it
    static constexpr int cornerInset = 40; // its centre lies this far from the right and bottom edges

    explicit AddCardButton(QWidget *parent = nullptr);

    QSize sizeHint() const override { return QSize(diameter, diameter); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
};
