#pragma once

#include <QList>
#include <QString>
#include <optional>

// The three languages of the program: the interface language and a year's language.
enum class SupportedLanguage { English, Danish, Catalan };

namespace SupportedLanguages {
// "en", "da", "ca".
QString rawValue(SupportedLanguage language);
// Exact, case-sensitive match of a raw value; anything else gives nothing.
std::optional<SupportedLanguage> fromRawValue(const QString &raw);
// English, Danish, Catalan, in that order.
QList<SupportedLanguage> allCases();
} // namespace SupportedLanguages
