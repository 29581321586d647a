/*
 * Joins a shared timeline by code through the controller and shows the outcome under the field.
 * refresh derives the messages, the button and the spinner from stored state and the controller's
 * in-flight flag. joinFinished and joinSyncFinished deliver the two stages of a join, so the view
 * also follows a join that another window started. Success messages clear themselves after a
 * delay, while errors stay until the next join.
 */
#include "JoinTimelineView.h"

#include "LocalizationManager.h"
#include "SettingsSection.h"
#include "SharingController.h"
#include "Spinner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace SettingsSection;

JoinTimelineView::JoinTimelineView(SharingController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("codeField"));
    layout->addWidget(m_field);
    m_error = label(this, 11);
    m_error->setWordWrap(true);
    setColor(m_error, "red");
    layout->addWidget(m_error);
    m_success = label(this, 11);
    m_success->setWordWrap(true);
    setColor(m_success, "darkgreen");
    layout->addWidget(m_success);
    m_join = button(this);
    m_join->setObjectName(QStringLiteral("joinButton"));
    makeProminent(m_join);
    layout->addWidget(m_join, 0, Qt::AlignHCenter);
    // The spinner takes the button's place in its middle while a join runs.
    m_spinner = new Spinner(14, m_join);
    m_spinner->setColor(Qt::white);

    // The single-shot timer empties only the success message; error messages are not timed.
    m_clearTimer = new QTimer(this);
    m_clearTimer->setObjectName(QStringLiteral("messageClearTimer"));
    m_clearTimer->setSingleShot(true);
    m_clearTimer->setInterval(defaultMessageClearDelay);
    connect(m_clearTimer, &QTimer::timeout, this, [this] {
        m_successMessage.clear();
        refresh();
    });
    connect(m_field, &QLineEdit::textChanged, this, &JoinTimelineView::refresh);
    connect(m_join, &QPushButton::clicked, this, &JoinTimelineView::startJoin);
    // The join runs in the controller: a window opened while it runs shows it
    // running and reports its outcome.
    connect(m_controller, &SharingController::workInFlightChanged, this, &JoinTimelineView::refresh);
    connect(m_controller, &SharingController::joinFinished, this, &JoinTimelineView::applyJoinResult);
    connect(m_controller, &SharingController::joinSyncFinished, this, &JoinTimelineView::applyJoinSyncResult);
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

void JoinTimelineView::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    m_field->setPlaceholderText(texts->localizedString(TranslationKey::enterShareCode));
    m_field->setAccessibleName(texts->localizedString(TranslationKey::shareCode));
    refresh();
}

void JoinTimelineView::refresh()
{
    m_error->setText(m_errorMessage);
    m_error->setVisible(!m_errorMessage.isEmpty());
    m_success->setText(m_successMessage);
    m_success->setVisible(!m_successMessage.isEmpty());
    // The button keeps the width of its title while the spinner stands in for it.
    const QString title = LocalizationManager::shared()->localizedString(TranslationKey::join);
    setButtonText(m_join, title);
    // The minimum width is taken while the title is set. The text is then blanked during a join,
    // so the button keeps its size around the spinner.
    m_join->setMinimumWidth(m_join->sizeHint().width());
    if (isJoining())
        m_join->setText(QString());
    const bool joining = isJoining();
    m_spinner->setVisible(joining);
    // The spinner is re-centred on every refresh, because the button's size can change with the
    // title's language.
    m_spinner->move((m_join->width() - m_spinner->width()) / 2, (m_join->height() - m_spinner->height()) / 2);
    // Join is enabled only when the field has text and no join is running.
    m_join->setEnabled(!m_field->text().isEmpty() && !joining);
}

void JoinTimelineView::startJoin()
{
    // An empty field or a join already running in the controller makes this a no-op.
    if (m_field->text().isEmpty() || m_controller->isJoining())
        return;
    m_errorMessage.clear();
    m_successMessage.clear();
    // Codes are sent in upper case, so "ab12" is sent as "AB12". The returned flag marks whether
    // this view started the join.
    m_startedJoin = m_controller->joinTimeline(m_field->text().toUpper());
    refresh();
}

void JoinTimelineView::applyJoinResult(const SharingController::JoinResult &result)
{
    LocalizationManager *texts = LocalizationManager::shared();
    // The code named in a failure is the field's content, upper-cased; a window
    // opened while the join ran names the code that was sent.
    const QString named = m_startedJoin ? m_field->text().toUpper() : result.shareCode;
    // Cleared so that a later join, started from another window, names its own sent code.
    m_startedJoin = false;
    if (result.joined) {
        m_field->clear();
        showSuccess(texts->localizedString(TranslationKey::successfullyJoinedTimeline, result.joined->name));
        m_clearTimer->stop(); // cleared only after the synchronisation's message
    } else if (result.notFound) {
        // Not found reads as a translated message naming the code. Any other failure carries the
        // controller's error text.
        m_errorMessage = texts->localizedString(TranslationKey::failedToJoinCode, named);
    } else {
        m_errorMessage = QStringLiteral("Failed to join timeline: ") + result.errorText;
    }
    refresh();
}

void JoinTimelineView::applyJoinSyncResult(const QString &joinedName, bool success)
{
    // The synchronisation's message replaces the join message and restarts the clear timer.
    showSuccess(LocalizationManager::shared()->localizedString(
        success ? TranslationKey::syncingTimeline : TranslationKey::joinedButSyncFailed, joinedName));
}

void JoinTimelineView::showSuccess(const QString &message)
{
    m_successMessage = message;
    // Each new message gets its whole time on screen.
    m_clearTimer->start();
    refresh();
}
