#pragma once

#include <QString>
#include <exception>

// Every failure of a gateway operation is thrown as a SupabaseError. The first four
// cases keep their fixed numeric codes (the join view and older callers rely on
// "SupabaseError error 3" meaning an unknown share code); the cases after them say
// why a request to the backend failed.
class SupabaseError : public std::exception
{
public:
    enum class Case {
        notAuthenticated = 0, // no signed-in user (or the session was rejected)
        invalidShareCode = 1, // kept for its code; nothing throws it
        permissionDenied = 2, // the backend refused the write, or no row changed
        timelineNotFound = 3, // no shared year carries the share code
        notConfigured = 4,    // the build has no usable backend address or key
        network = 5,          // no connection, timeout, TLS failure, redirect
        server = 6,           // an error answer of the backend (see serverCode())
        invalidResponse = 7,  // an answer that does not decode, or is too large
        notFound = 8,         // one row was asked for and none (or several) came back
        keychain = 9,         // the session could not be written to the keychain
    };

    explicit SupabaseError(Case errorCase, QString message = {}, int httpStatus = 0, QString serverCode = {});

    Case errorCase() const { return m_case; }
    int code() const { return int(m_case); }

    // A text that may be shown to the user as plain text: the server's own message
    // for server errors, else our own. Never holds a token, password, share code,
    // URL or the server's "details".
    QString message() const { return m_message; }

    // The message followed by "(SupabaseError error <code>)".
    QString description() const;

    int httpStatus() const { return m_httpStatus; }     // 0 when no answer came
    QString serverCode() const { return m_serverCode; } // e.g. "invalid_credentials", "23505"

    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const SupabaseError &other) const { return m_case == other.m_case; }

    static QString defaultMessage(Case errorCase);

private:
    Case m_case;
    QString m_message;
    int m_httpStatus = 0;
    QString m_serverCode;
    QByteArray m_what;
};
