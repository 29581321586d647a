#pragma once

#include <QSettings>
#include <memory>

// Every preference of the program lives in one place: the user's settings of
// organisation and application "Plenwick" (on Linux ~/.config/Plenwick/Plenwick.conf).
// Read and write preferences through this, never through a QSettings of its own.
namespace Preferences {

inline constexpr char organization[] = "Plenwick";
inline constexpr char application[] = "Plenwick";

inline std::unique_ptr<QSettings> open()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(organization),
                                       QString::fromLatin1(application));
}

} // namespace Preferences
