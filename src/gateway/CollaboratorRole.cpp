/*
 * Maps each collaborator role to and from its lowercase text.
 */
#include "CollaboratorRole.h"

QString collaboratorRoleText(CollaboratorRole role)
{
    switch (role) {
    case CollaboratorRole::owner:
        return QStringLiteral("owner");
    case CollaboratorRole::editor:
        return QStringLiteral("editor");
    case CollaboratorRole::viewer:
        return QStringLiteral("viewer");
    }
    // Reached only for a value outside the three enumerators; it yields empty text.
    return {};
}

std::optional<CollaboratorRole> collaboratorRoleFromText(const QString &text)
{
    // The lookup reuses collaboratorRoleText, so the two directions cannot disagree.
    for (CollaboratorRole role : {CollaboratorRole::owner, CollaboratorRole::editor, CollaboratorRole::viewer}) {
        if (text == collaboratorRoleText(role))
            return role;
    }
    return std::nullopt;
}
