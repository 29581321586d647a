#pragma once

#include <QLabel>
#include <QPointer>
#include <chrono>

class QGraphicsOpacityEffect;
class QParallelAnimationGroup;

// The "Saving..." notice of the bottom-left corner, shown while the store saves
// a card. It fades and slides in from the left edge and out again.
class SavingToast : public QLabel
{
    Q_OBJECT

public:
    static constexpr int inset = 20;
    static constexpr std::chrono::milliseconds animationDuration{300};

    explicit SavingToast(QWidget *parent = nullptr);

    // Shows or hides the notice with its animation.
    void setShowing(bool showing);
    bool isShowing() const { return m_showing; }
    // Where the notice rests inside its parent.
    QPoint restingPosition() const;

private:
    void animate(bool in);

    bool m_showing = false;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QPointer<QParallelAnimationGroup> m_animation;
};
