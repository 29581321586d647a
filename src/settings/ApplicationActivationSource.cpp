/*
 * Provides one application-wide source, parented to the application, that turns each switch to the
 * active state into becameActive().
 */
#include "ApplicationActivationSource.h"

#include <QGuiApplication>

ApplicationActivationSource *ApplicationActivationSource::system()
{
    // The function-local static is built only on the first call.
    static ApplicationActivationSource *source = [] {
        auto *made = new ApplicationActivationSource(qApp);
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, made, [made](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                emit made->becameActive();
        });
        return made;
    }();
    return source;
}
