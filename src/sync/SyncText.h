#pragma once

#include "SupabaseError.h"
#include "SyncLog.h"
#include "UuidText.h"

#include <QString>
#include <QUuid>
#include <exception>

// The synchronisation's lines and texts, shared by its files.
namespace SyncText {

// A line of the synchronisation: "[FSDM] " and the text; a failure's is a warning.
inline void log(const QString &text)
{
    qCInfo(lcSync).noquote() << QStringLiteral("[FSDM] ") + text;
}

inline void warn(const QString &text)
{
    qCWarning(lcSync).noquote() << QStringLiteral("[FSDM] ") + text;
}

// The error's own description; never a server's details or a URL.
inline QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SupabaseError &e) {
        return e.description();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace SyncText
