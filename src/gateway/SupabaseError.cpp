/*
 * Builds the gateway's error values: each carries a case, a user-facing message, the HTTP status
 * and the server's code. An empty message is replaced by the fixed text for the case, and `what()`
 * serves a UTF-8 copy of the description made once, in the constructor.
 */
#include "SupabaseError.h"

SupabaseError::SupabaseError(Case errorCase, QString message, int httpStatus, QString serverCode)
    : m_case(errorCase),
      m_message(message.isEmpty() ? defaultMessage(errorCase) : std::move(message)),
      m_httpStatus(httpStatus),
      m_serverCode(std::move(serverCode))
{
    // Built once and kept in a member, so the pointer `what()` returns stays valid for as long as
    // the error object lives.
    m_what = description().toUtf8();
}

QString SupabaseError::description() const
{
    // For a timelineNotFound error with the default text this gives "No shared year has this code.
    // (SupabaseError error 3)".
    return QStringLiteral("%1 (SupabaseError error %2)").arg(m_message, QString::number(code()));
}

QString SupabaseError::defaultMessage(Case errorCase)
{
    switch (errorCase) {
    case Case::notAuthenticated:
        return QStringLiteral("You are not signed in.");
    case Case::invalidShareCode:
        return QStringLiteral("The share code is not valid.");
    case Case::permissionDenied:
        return QStringLiteral("You do not have permission to change this shared year.");
    case Case::timelineNotFound:
        return QStringLiteral("No shared year has this code.");
    case Case::notConfigured:
        return QStringLiteral("Sharing is not configured in this build of Plenwick.");
    case Case::network:
        return QStringLiteral("The sharing service could not be reached.");
    case Case::server:
        return QStringLiteral("The sharing service reported an error.");
    case Case::invalidResponse:
        return QStringLiteral("The sharing service sent an answer that could not be read.");
    case Case::notFound:
        return QStringLiteral("The shared year was not found.");
    case Case::keychain:
        return QStringLiteral("The session could not be kept in the keychain.");
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer.
    return QStringLiteral("Unknown error.");
}
