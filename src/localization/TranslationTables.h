#pragma once

#include "SupportedLanguage.h"
#include "TranslationKey.h"

#include <QString>
#include <map>
#include <unordered_map>

// One language's texts by key, placeholders ("%d", "%@") left unfilled.
using TranslationTable = std::unordered_map<TranslationKey, QString>;
// The tables of all languages.
using TranslationTables = std::map<SupportedLanguage, TranslationTable>;

// The program's own tables; each holds every key. The website link's label names
// `websiteHost`.
namespace BuiltInTranslations {
TranslationTable english(const QString &websiteHost);
TranslationTable danish(const QString &websiteHost);
TranslationTable catalan(const QString &websiteHost);
// All three, the link naming the configured product website.
TranslationTables all();
} // namespace BuiltInTranslations
