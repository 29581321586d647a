#pragma once

#include <QObject>

// The one gateway to the hosted backend. Until accounts are built nobody can sign
// in: isAuthenticated stays false and no request is ever made.
class SupabaseManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)

public:
    explicit SupabaseManager(QObject *parent = nullptr);
    static SupabaseManager *shared();

    bool isAuthenticated() const { return m_isAuthenticated; }

signals:
    void isAuthenticatedChanged();

private:
    bool m_isAuthenticated = false;
};
