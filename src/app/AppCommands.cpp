/*
 * Provides the process-wide menu command object, made on first use and owned by the application
 * object.
 */
#include "AppCommands.h"

#include <QCoreApplication>

AppCommands::AppCommands(QObject *parent) : QObject(parent)
{
}

AppCommands *AppCommands::shared()
{
    // The first call creates it once; later calls return that same object.
    static AppCommands *instance = new AppCommands(QCoreApplication::instance());
    return instance;
}
