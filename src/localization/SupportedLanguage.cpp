/*
 * Maps each language to its two-letter code and back; fromRawValue finds a code by trying each
 * case's rawValue in turn.
 */
#include "SupportedLanguage.h"

namespace SupportedLanguages {

QString rawValue(SupportedLanguage language)
{
    switch (language) {
    case SupportedLanguage::English:
        return QStringLiteral("en");
    case SupportedLanguage::Danish:
        return QStringLiteral("da");
    case SupportedLanguage::Catalan:
        return QStringLiteral("ca");
    }
    // Reached only for a value outside the enum, which then reads as English.
    return QStringLiteral("en");
}

std::optional<SupportedLanguage> fromRawValue(const QString &raw)
{
    for (SupportedLanguage language : allCases()) {
        if (raw == rawValue(language))
            return language;
    }
    return std::nullopt;
}

QList<SupportedLanguage> allCases()
{
    return {SupportedLanguage::English, SupportedLanguage::Danish, SupportedLanguage::Catalan};
}

} // namespace SupportedLanguages
