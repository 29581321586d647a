#pragma once

#include <QWidget>

// A transparent layer laid over the content scene (the top bar, the content
// states). It claims only the points where one of its visible children lies:
// everywhere else clicks, drags, drops and the wheel reach the scene beneath, as
// if the layer were not there. The claimed region follows the children as they
// move, resize, show and hide.
class PassThroughWidget : public QWidget
{
    Q_OBJECT

public:
    explicit PassThroughWidget(QWidget *parent = nullptr);

    // The region this layer claims, in its own coordinates.
    QRegion claimedRegion() const;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void scheduleMaskUpdate();
    void updateMask();

    bool m_updateScheduled = false;
};
