#pragma once

#include "FileTimeline.h"
#include "SharedStatusCheck.h"

#include <QToolButton>

// The compact year picker of the narrow top bar: a light blue capsule with the
// selected year's name and a chevron; a click anywhere on it opens a menu of all
// years in the store's order. The window fills the menu when it opens. Whether
// the year is shared is not drawn, but assistive technologies are told.
class YearPickerButton : public QToolButton
{
    Q_OBJECT

public:
    explicit YearPickerButton(QWidget *parent = nullptr);

    void setYearName(const QString &name);
    // The year shown, whose shared state is looked up (see SharedStatusCheck).
    void setYearId(const std::optional<QUuid> &yearId) { m_sharedStatus->setYearId(yearId); }
    void setSharedStatusLookup(SharedStatusCheck::Lookup lookup) { m_sharedStatus->setLookup(std::move(lookup)); }
    void setSignedIn(bool signedIn) { m_sharedStatus->setSignedIn(signedIn); }
    bool isShared() const { return m_sharedStatus->isShared(); }
    void checkSharedStatus() { m_sharedStatus->check(); }
    // The name as the button shows it: cut in the middle when it is very long.
    QString shownName() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QFont nameFont() const;
    void updateAccessibleText();

    QString m_name;
    SharedStatusCheck *m_sharedStatus;
};
