#pragma once

// Tests reach the widgets and objects they work with as the program names them
// (QObject::objectName), below the window or view that holds them, rather than
// through accessors of their own.

#include <QApplication>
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

// The one window of type T the program has made (shown or not). None, or more
// than one, ends the run at once with a message.
template <typename T>
T *topLevel()
{
    T *found = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (T *each = qobject_cast<T *>(widget)) {
            if (found)
                qFatal("More than one %s", T::staticMetaObject.className());
            found = each;
        }
    }
    if (!found)
        qFatal("No %s", T::staticMetaObject.className());
    return found;
}

} // namespace PlenwickTest
