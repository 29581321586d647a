#include "JoinTimelineView.h"

#include "LocalizationManager.h"
#include "SettingsSection.h"
#include "SharingController.h"
#include "Spinner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

using namespace SettingsSection;

JoinTimelineView::JoinTimelineView(SharingController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_field = new QLineEdit(this);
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
    layout->addWidget(m_join, 0, Qt::AlignHCenter);
    // The spinner takes the button's place in its middle while a join runs.
    m_spinner = new Spinner(14, m_join);

    m_clearTimer.setSingleShot(true);
    m_clearTimer.setInterval(defaultMessageClearDelay);
    connect(&m_clearTimer, &QTimer::timeout, this, [this] {
        m_successMessage.clear();
        refresh();
    });
    connect(m_field, &QLineEdit::textChanged, this, &JoinTimelineView::refresh);
    connect(m_join, &QPushButton::clicked, this, &JoinTimelineView::startJoin);
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

void JoinTimelineView::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    m_field->setPlaceholderText(texts->localizedString(TranslationKey::enterShareCode));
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
    m_join->setMinimumWidth(m_join->sizeHint().width());
    if (m_isJoining)
        m_join->setText(QString());
    m_spinner->setVisible(m_isJoining);
    m_spinner->move((m_join->width() - m_spinner->width()) / 2, (m_join->height() - m_spinner->height()) / 2);
    m_join->setEnabled(!m_field->text().isEmpty() && !m_isJoining);
}

void JoinTimelineView::startJoin()
{
    if (m_field->text().isEmpty() || m_isJoining)
        return;
    m_isJoining = true;
    m_errorMessage.clear();
    m_successMessage.clear();
    refresh();
    QPointer<JoinTimelineView> self(this);
    auto joinedName = std::make_shared<QString>();
    auto synced = [self, joinedName](bool success) {
        if (!self)
            return;
        LocalizationManager *texts = LocalizationManager::shared();
        self->showSuccess(texts->localizedString(
            success ? TranslationKey::syncingTimeline : TranslationKey::joinedButSyncFailed, *joinedName));
    };
    auto joined = [self, joinedName](SharingController::JoinResult result) {
        if (!self)
            return;
        self->m_isJoining = false;
        LocalizationManager *texts = LocalizationManager::shared();
        if (result.joined) {
            self->m_field->clear();
            *joinedName = result.joined->name;
            self->showSuccess(texts->localizedString(TranslationKey::successfullyJoinedTimeline, result.joined->name));
            self->m_clearTimer.stop(); // cleared only after the synchronisation's message
        } else if (result.notFound) {
            self->m_errorMessage =
                texts->localizedString(TranslationKey::failedToJoinCode, self->m_field->text().toUpper());
        } else {
            self->m_errorMessage = QStringLiteral("Failed to join timeline: ") + result.errorText;
        }
        self->refresh();
    };
    m_controller->joinTimeline(m_field->text().toUpper(), joined, synced);
}

void JoinTimelineView::showSuccess(const QString &message)
{
    m_successMessage = message;
    // Each new message gets its whole time on screen.
    m_clearTimer.start();
    refresh();
}
