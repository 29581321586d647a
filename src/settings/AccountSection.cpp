/*
 * Shows the sign-in state that the controller's gateway reports and drives sign-in, sign-up and
 * sign-out through the controller. refresh rebuilds every visible state from the gateway, the
 * controller's in-flight flag, the two fields and the stored error. Signals from all of these call
 * it, so the section stays in step with requests started from any window. The outcome of a request
 * arrives through authFinished and applyAuthResult, not through the call that started it.
 */
#include "AccountSection.h"

#include "LocalizationManager.h"
#include "SettingsSection.h"
#include "SharingController.h"
#include "Spinner.h"
#include "SupabaseManager.h"
#include "SymbolIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace SettingsSection;

AccountSection::AccountSection(SharingController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_title = addHeader(layout, this, QStringLiteral("person.circle"));

    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    m_statusIcon = new QLabel(this);
    m_status = label(this, 13);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    statusRow->addWidget(m_statusIcon);
    statusRow->addWidget(m_status);
    statusRow->addStretch(1);
    layout->addLayout(statusRow);

    m_emailLine = label(this, 11, 400, Tone::Secondary);
    m_emailLine->setObjectName(QStringLiteral("emailLine"));
    layout->addWidget(m_emailLine);

    m_signOut = button(this);
    m_signOut->setObjectName(QStringLiteral("signOutButton"));
    connect(m_signOut, &QPushButton::clicked, this, &AccountSection::performSignOut);
    layout->addWidget(m_signOut, 0, Qt::AlignLeft);

    m_form = new QWidget(this);
    auto *form = new QVBoxLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(12);
    m_email = new QLineEdit(m_form);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setPlaceholderText(QStringLiteral("Email"));
    m_password = new QLineEdit(m_form);
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setPlaceholderText(QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addWidget(m_email);
    form->addWidget(m_password);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_signIn = button(m_form);
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    m_signUp = button(m_form);
    m_signUp->setObjectName(QStringLiteral("signUpButton"));
    makeProminent(m_signIn);
    buttons->addStretch(1);
    buttons->addWidget(m_signIn);
    buttons->addWidget(m_signUp);
    buttons->addStretch(1);
    form->addLayout(buttons);
    m_spinner = new Spinner(20, m_form);
    form->addWidget(m_spinner, 0, Qt::AlignHCenter);
    m_error = label(m_form, 11);
    m_error->setObjectName(QStringLiteral("errorLabel"));
    m_error->setWordWrap(true);
    setColor(m_error, "red");
    form->addWidget(m_error);
    layout->addWidget(m_form);

    connect(m_signIn, &QPushButton::clicked, this, &AccountSection::startSignIn);
    connect(m_signUp, &QPushButton::clicked, this, &AccountSection::startSignUp);
    // The buttons are enabled only while both fields hold text, so each edit re-evaluates them.
    connect(m_email, &QLineEdit::textChanged, this, &AccountSection::refresh);
    connect(m_password, &QLineEdit::textChanged, this, &AccountSection::refresh);
    // Without a gateway, the section shows the signed-out state and listens only to the
    // controller.
    SupabaseManager *gateway = m_controller->gateway();
    if (gateway) {
        connect(gateway, &SupabaseManager::isAuthenticatedChanged, this, &AccountSection::refresh);
        connect(gateway, &SupabaseManager::currentUserChanged, this, &AccountSection::refresh);
    }
    // A sign-in runs in the controller: a window opened while it runs shows it
    // running and takes its outcome.
    connect(m_controller, &SharingController::workInFlightChanged, this, &AccountSection::refresh);
    connect(m_controller, &SharingController::authFinished, this, &AccountSection::applyAuthResult);
    // applyTexts sets every translated text and then calls refresh, so the status line follows the
    // language as well.
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

void AccountSection::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    m_title->setText(texts->localizedString(TranslationKey::account));
    setButtonText(m_signOut, texts->localizedString(TranslationKey::signOut));
    setButtonText(m_signIn, texts->localizedString(TranslationKey::signIn));
    setButtonText(m_signUp, texts->localizedString(TranslationKey::signUp));
    // The placeholders read "Email" and "Password" in every language; the
    // names that assistive technologies read follow the language.
    m_email->setAccessibleName(texts->localizedString(TranslationKey::email));
    m_password->setAccessibleName(texts->localizedString(TranslationKey::password));
    refresh();
}

void AccountSection::refresh()
{
    SupabaseManager *gateway = m_controller->gateway();
    // A missing gateway counts as signed out.
    const bool signedIn = gateway && gateway->isAuthenticated();
    LocalizationManager *texts = LocalizationManager::shared();
    m_statusIcon->setPixmap(
        SymbolIcons::pixmap(signedIn ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"),
                            16, signedIn ? QColor(Qt::darkGreen) : QColor(Qt::red)));
    m_status->setText(texts->localizedString(signedIn ? TranslationKey::signedIn : TranslationKey::notSignedIn));

    const AuthUser user = gateway ? gateway->currentUser() : AuthUser();
    const bool hasEmail = !user.isNull() && !user.email.isEmpty();
    m_emailLine->setText(
        hasEmail ? texts->localizedString(TranslationKey::signedInAs) + QStringLiteral(": ") + user.email : QString());
    m_emailLine->setVisible(hasEmail);

    m_signOut->setVisible(signedIn);
    m_form->setVisible(!signedIn);
    const bool signingIn = isSigningIn();
    // Sign In and Sign Up stay disabled while either field is empty or any sign-in is in flight in
    // the controller.
    const bool ready = !m_email->text().isEmpty() && !m_password->text().isEmpty() && !signingIn;
    m_signIn->setEnabled(ready);
    m_signUp->setEnabled(ready);
    m_spinner->setVisible(signingIn);
    // The error stays on screen until the next request this section starts clears it.
    m_error->setText(m_authErrorMessage);
    m_error->setVisible(!m_authErrorMessage.isEmpty());
}

void AccountSection::startSignIn()
{
    startAuthentication(false);
}

void AccountSection::startSignUp()
{
    startAuthentication(true);
}

void AccountSection::startAuthentication(bool signUp)
{
    // Empty fields or a request already running in the controller make this a no-op, so a second
    // click can't start a second request.
    if (m_email->text().isEmpty() || m_password->text().isEmpty() || m_controller->isSigningIn())
        return;
    m_authErrorMessage.clear();
    // The prefix records which action this section started, so a later failure reads "Failed to
    // sign up:" or "Failed to sign in:" to match it.
    m_failurePrefix = signUp ? QStringLiteral("Failed to sign up: ") : QStringLiteral("Failed to sign in: ");
    if (signUp)
        m_controller->signUp(m_email->text(), m_password->text());
    else
        m_controller->signIn(m_email->text(), m_password->text());
    // This shows the spinner and disables the buttons if the controller now reports a sign-in in
    // flight.
    refresh();
}

void AccountSection::applyAuthResult(const SharingController::AuthResult &result)
{
    LocalizationManager *texts = LocalizationManager::shared();
    switch (result.outcome) {
    case SharingController::AuthOutcome::SignedIn:
        // A successful sign-in clears both fields, so no credentials remain in the hidden form.
        m_email->clear();
        m_password->clear();
        refresh();
        emit alertRequested(texts->localizedString(TranslationKey::signedInSuccessfully));
        break;
    case SharingController::AuthOutcome::ConfirmationPending:
        // No session yet: the account waits for its e-mail confirmation and
        // the form stays signed out, ready for the sign-in afterwards.
        m_password->clear();
        refresh();
        emit alertRequested(texts->localizedString(TranslationKey::confirmEmailToSignIn));
        break;
    case SharingController::AuthOutcome::Failed:
        // A window opened while the request ran did not start it; the failure
        // still reads as a sign-in unless this window started a sign-up.
        m_authErrorMessage = (m_failurePrefix.isEmpty() ? QStringLiteral("Failed to sign in: ") : m_failurePrefix)
            + result.errorText;
        refresh();
        break;
    }
}

void AccountSection::performSignOut()
{
    // The callback may run after the section is gone, so it checks the guarded pointer first. A
    // failed sign-out raises no alert.
    QPointer<AccountSection> self(this);
    m_controller->signOut([self](bool succeeded) {
        if (self && succeeded)
            emit self->alertRequested(
                LocalizationManager::shared()->localizedString(TranslationKey::signedOutSuccessfully));
    });
}
