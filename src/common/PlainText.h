#pragma once

#include <QString>

// Texts shown in menu items, buttons and tab titles are read for mnemonics ("&S"
// underlines S). Outside texts (year names) and translated texts with an "&" in
// them ("Sharing & Sync") go through this so the "&" shows as it stands.
inline QString escapeMnemonic(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}
