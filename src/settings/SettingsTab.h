#pragma once

#include "TranslationKey.h"

#include <QList>
#include <QString>
#include <optional>

// The three tabs of the settings window, in the order they are listed.
enum class SettingsTab { General, Sync, About };

namespace SettingsTabs {
// "General", "Sharing & Sync", "About": identifiers, never shown.
QString rawValue(SettingsTab tab);
// Exactly one of the three raw values; anything else gives nothing.
std::optional<SettingsTab> fromRawValue(const QString &raw);
QList<SettingsTab> allCases();
// The tab's shown title and symbol.
TranslationKey titleKey(SettingsTab tab);
QString symbolName(SettingsTab tab);
} // namespace SettingsTabs
