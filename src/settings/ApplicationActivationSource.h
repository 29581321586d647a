#pragma once

#include <QObject>

// Tells when the application becomes the active one (brought to the front). The
// settings window listens to it while shown; tests raise becameActive() by hand.
class ApplicationActivationSource : public QObject
{
    Q_OBJECT

public:
    explicit ApplicationActivationSource(QObject *parent = nullptr) : QObject(parent) { }

    // Follows QGuiApplication::applicationStateChanged: one becameActive() each
    // time the state turns to Qt::ApplicationActive.
    static ApplicationActivationSource *system();

signals:
    void becameActive();
};
