#pragma once

#include <QString>
#include <QUuid>

// How an id is written in files, file names and log lines: upper-case, without
// braces ("0F8FAD5B-D9CB-469F-A165-70867728950E").
inline QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}
