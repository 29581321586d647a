#pragma once

#include <QMetaType>
#include <QString>
#include <QUuid>

// The signed-in user as the auth API reports it; the program reads its id (the
// user's id in owner_id, user_id and last_modified_by) and its e-mail address.
struct AuthUser
{
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString email MEMBER email)

public:
    QUuid id;
    QString email;

    bool isNull() const { return id.isNull(); }
    bool operator==(const AuthUser &other) const { return id == other.id && email == other.email; }
};

Q_DECLARE_METATYPE(AuthUser)
