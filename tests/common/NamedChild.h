#pragma once

// Tests reach the widgets and objects they work with as the program names them
// (QObject::objectName), below the window or view that holds them, rather than
// through accessors of their own.

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace PlenwickTest {

// The descendant of `parent` of type T named `name`. A missing one ends the
// test run at once with a message, rather than letting a test go on with a
// null pointer.
template <typename T>
T *namedChild(const QObject *parent, const char *name)
{
    T *child = parent->findChild<T *>(QString::fromLatin1(name));
    if (!child)
        qFatal("No %s named \"%s\" below a %s", T::staticMetaObject.className(), name,
               parent->metaObject()->className());
    return child;
}

} // namespace PlenwickTest
