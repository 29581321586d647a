#pragma once

#include "SupabaseError.h"

#include <QByteArray>
#include <QString>

// Turning the backend's error answers into SupabaseError. The message is the
// server's own (first non-empty of msg, message, error_description, error), cut to
// a sane length, or our own text with the status; never the raw body and never
// "details". The code is "code" when it is a text, else "error_code", else "error";
// a "weak_password" object gives "weak_password".
namespace BackendErrors {

struct ServerError
{
    QString code;
    QString message; // empty when the body named none
};

ServerError parse(const QByteArray &body);

SupabaseError fromAuthAnswer(int status, const QByteArray &body);
// Table and function answers; the join's PT404 is left to the caller.
SupabaseError fromTableAnswer(int status, const QByteArray &body);

// 401 with PGRST301 / PGRST303: the access token is expired or invalid.
bool isExpiredToken(const SupabaseError &error);

} // namespace BackendErrors
