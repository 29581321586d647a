#pragma once

#include "SharingController.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class Spinner;

// The account section of the Sharing & Sync tab: whether the user is signed in,
// the e-mail address and Sign Out; or, signed out, the e-mail and password form
// with Sign In and Sign Up. Outcomes go to the window's alert (alertRequested) or
// show in red under the form.
class AccountSection : public QWidget
{
    Q_OBJECT

public:
    explicit AccountSection(SharingController *controller, QWidget *parent = nullptr);

    bool isSigningIn() const { return m_controller->isSigningIn(); }
    QString authErrorMessage() const { return m_authErrorMessage; }

    void startSignIn();
    void startSignUp();
    void performSignOut();

signals:
    void alertRequested(const QString &message);

private:
    void startAuthentication(bool signUp);
    void applyAuthResult(const SharingController::AuthResult &result);
    void refresh();
    void applyTexts();

    SharingController *m_controller;
    QString m_authErrorMessage;
    QString m_failurePrefix; // of the sign-in or sign-up this window started

    QLabel *m_title = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_emailLine = nullptr;
    QPushButton *m_signOut = nullptr;
    QWidget *m_form = nullptr;
    QLineEdit *m_email = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_signIn = nullptr;
    QPushButton *m_signUp = nullptr;
    Spinner *m_spinner = nullptr;
    QLabel *m_error = nullptr;
};
