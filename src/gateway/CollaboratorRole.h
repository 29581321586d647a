#pragma once

#include <QString>
#include <optional>

// The role of a member of a shared year, written and read as its text.
enum class CollaboratorRole { owner, editor, viewer };

QString collaboratorRoleText(CollaboratorRole role);
// The role whose text matches exactly (case-sensitive), or nothing.
std::optional<CollaboratorRole> collaboratorRoleFromText(const QString &text);
