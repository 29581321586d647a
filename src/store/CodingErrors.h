#pragma once

#include <QLatin1String>
#include <QString>

// How the store's readers and writers say why they refused something: the
// reason goes to the caller's `error`, when the caller asked for one.
namespace CodingErrors {

inline void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// "value of "key" is not <expected>".
inline QString typeError(const char *key, const char *expected)
{
    return QStringLiteral("value of \"%1\" is not %2").arg(QLatin1String(key), QLatin1String(expected));
}

} // namespace CodingErrors
