/*
 * Maps each settings tab to its raw identifier, title key and symbol name, and maps an identifier
 * back to a tab. allCases fixes the order the window uses for its list rows and its stacked pages.
 */
#include "SettingsTab.h"

namespace SettingsTabs {

QString rawValue(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::General:
        return QStringLiteral("General");
    case SettingsTab::Sync:
        return QStringLiteral("Sharing & Sync");
    case SettingsTab::About:
        return QStringLiteral("About");
    }
    // The fallbacks after each switch only serve values outside the enum.
    return QString();
}

std::optional<SettingsTab> fromRawValue(const QString &raw)
{
    // A linear search over the three tabs. Raw values are compared exactly, case included, so
    // "general" gives nothing.
    for (SettingsTab tab : allCases())
        if (rawValue(tab) == raw)
            return tab;
    return std::nullopt;
}

QList<SettingsTab> allCases()
{
    return {SettingsTab::General, SettingsTab::Sync, SettingsTab::About};
}

TranslationKey titleKey(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::General:
        return TranslationKey::general;
    case SettingsTab::Sync:
        return TranslationKey::sharingSync;
    case SettingsTab::About:
        return TranslationKey::about;
    }
    return TranslationKey::general;
}

QString symbolName(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::General:
        return QStringLiteral("gearshape");
    case SettingsTab::Sync:
        return QStringLiteral("square.and.arrow.up");
    case SettingsTab::About:
        return QStringLiteral("info.circle");
    }
    return QString();
}

} // namespace SettingsTabs
