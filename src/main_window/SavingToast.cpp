/*
 * A label that slides in from beyond its parent's left edge while fading in, and slides back out
 * while fading out, resting at an inset from the bottom-left corner. setShowing records the wanted
 * state and calls animate. animate stops any running group and builds a new parallel
 * slide-and-fade group that starts from the current position and opacity, so a reversal mid-flight
 * carries on from where the notice is.
 */
#include "SavingToast.h"

#include "LocalizationManager.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

SavingToast::SavingToast(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    QFont caption = font();
    caption.setPixelSize(10);
    setFont(caption);
    setStyleSheet(QStringLiteral(
        "QLabel { color: gray; background: rgba(255, 255, 255, 204); border-radius: 6px; padding: 6px 12px; }"));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(0.0);
    setGraphicsEffect(m_opacity);
    // The text changes size with the language, so the notice is moved back to rest, but only while
    // shown and not mid-animation, so a running slide is not cut.
    LocalizationManager::bindTexts(this, [this] {
        setText(LocalizationManager::shared()->localizedString(TranslationKey::saving));
        adjustSize();
        if (m_showing && (!m_animation || m_animation->state() != QAbstractAnimation::Running))
            move(restingPosition());
    });
    hide();
}

QPoint SavingToast::restingPosition() const
{
    const int parentHeight = parentWidget() ? parentWidget()->height() : height();
    return QPoint(inset, parentHeight - inset - height());
}

void SavingToast::setShowing(bool showing)
{
    if (m_showing == showing)
        return;
    m_showing = showing;
    animate(showing);
}

void SavingToast::animate(bool in)
{
    if (m_animation)
        m_animation->stop();
    adjustSize();
    const QPoint rest = restingPosition();
    const QPoint outside(-width(), rest.y());

    auto *group = new QParallelAnimationGroup(this);
    auto *slide = new QPropertyAnimation(this, "pos", group);
    slide->setDuration(int(animationDuration.count()));
    slide->setEasingCurve(QEasingCurve::InOutQuad);
    // When it is already visible, an entry starts from where it is now. When it is hidden, the
    // entry starts just off the left edge.
    slide->setStartValue(in ? (isVisible() ? pos() : outside) : pos());
    slide->setEndValue(in ? rest : outside);
    auto *fade = new QPropertyAnimation(m_opacity, "opacity", group);
    fade->setDuration(int(animationDuration.count()));
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(m_opacity->opacity());
    fade->setEndValue(in ? 1.0 : 0.0);
    group->addAnimation(slide);
    group->addAnimation(fade);
    if (in) {
        if (!isVisible())
            move(outside);
        show();
    } else {
        // Hides only if the notice is still meant to be hidden when the slide ends.
        connect(group, &QAbstractAnimation::finished, this, [this] {
            if (!m_showing)
                hide();
        });
    }
    m_animation = group;
    // DeleteWhenStopped frees the group once it ends or is stopped, and the QPointer then reads
    // null.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}
