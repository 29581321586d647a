#pragma once

#include "SharingController.h"

#include <QTimer>
#include <QWidget>
#include <chrono>

class QLabel;
class QLineEdit;
class QPushButton;
class Spinner;

// Joining a year that someone else shared, by its share code. After a join the
// synchronisation brings the year in; the green message reports it and is cleared
// a few seconds after the latest message.
class JoinTimelineView : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultMessageClearDelay{5000};

    explicit JoinTimelineView(SharingController *controller, QWidget *parent = nullptr);

    void setMessageClearDelay(std::chrono::milliseconds delay) { m_clearTimer->setInterval(delay); }

    bool isJoining() const { return m_controller->isJoining(); }
    QString errorMessage() const { return m_errorMessage; }
    QString successMessage() const { return m_successMessage; }

    void startJoin();

private:
    void applyJoinResult(const SharingController::JoinResult &result);
    void applyJoinSyncResult(const QString &joinedName, bool success);
    void showSuccess(const QString &message);
    void refresh();
    void applyTexts();

    SharingController *m_controller;
    QString m_errorMessage;
    QString m_successMessage;
    bool m_startedJoin = false; // the join running was started here
    QTimer *m_clearTimer = nullptr;

    QLineEdit *m_field = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_success = nullptr;
    QPushButton *m_join = nullptr;
    Spinner *m_spinner = nullptr;
};
