#include "SupabaseManager.h"

#include <QCoreApplication>

SupabaseManager::SupabaseManager(QObject *parent)
    : QObject(parent)
{
}

SupabaseManager *SupabaseManager::shared()
{
    // Created once, lives until the process ends.
    static SupabaseManager *instance = new SupabaseManager(QCoreApplication::instance());
    return instance;
}
