#pragma once

#include "FileTimeline.h"

#include <QFrame>
#include <optional>

class QLabel;
class QPushButton;
class SharingController;
class Spinner;

// One year of the "Share Your Years" list: its name, whether it is shared and its
// year; Make Shared, Show Code, and the code with its copy button. The backend work
// runs in the SharingController; the row only shows it.
class TimelineShareRow : public QFrame
{
    Q_OBJECT

public:
    TimelineShareRow(const FileTimeline &timeline, SharingController *controller, bool isHighlighted,
                     QWidget *parent = nullptr);

    const FileTimeline &timeline() const { return m_timeline; }
    // The same year under a new name or in a new place; the row keeps its state.
    void setTimeline(const FileTimeline &timeline);
    bool isHighlighted() const { return m_isHighlighted; }
    void setHighlighted(bool highlighted);

    bool isLoading() const;
    bool isShared() const { return m_isShared; }
    bool isCheckingStatus() const { return m_isCheckingStatus; }
    // The failure of the last Make Shared, shown under the year until the next.
    QString failureMessage() const;
    bool showingCode() const { return m_showingCode; }
    // The share code when known; a row id's text marks a shared row without one.
    QString timelineId() const { return m_timelineId; }

    void checkShareStatus();
    void makeTimelineShared();
    void showShareCode();
    void copyShareCode();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void applyTexts();
    void applyMakeSharedResult(const QUuid &timelineId, const std::optional<QString> &code);
    void applyGeneratedCode(const QUuid &timelineId, const std::optional<QString> &code);

    FileTimeline m_timeline;
    SharingController *m_controller;
    bool m_isHighlighted;
    QString m_timelineId;
    bool m_showingCode = false;
    bool m_isShared = false;
    bool m_isCheckingStatus = true;
    bool m_isStatusKnown = false;   // a lookup or Make Shared has told
    bool m_isStatusUnknown = false; // the lookup failed with nothing known before
    bool m_makeSharedFailed = false;
    quint64 m_statusCheck = 0;

    QLabel *m_name = nullptr;
    Spinner *m_statusSpinner = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_yearLabel = nullptr;
    QLabel *m_bullet = nullptr;
    QLabel *m_stateLabel = nullptr;
    QLabel *m_failureLabel = nullptr;
    Spinner *m_loadingSpinner = nullptr;
    QLabel *m_codeLabel = nullptr;
    QPushButton *m_copy = nullptr;
    QPushButton *m_showCode = nullptr;
    QPushButton *m_makeShared = nullptr;
};
