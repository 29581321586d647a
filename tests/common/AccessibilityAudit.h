#pragma once

#include <QStringList>

class QWidget;

namespace PlenwickTest {

// Walks the accessibility tree under `root`, as a screen reader sees it, hidden
// parts included (a control shown later needs its name as well), and lists every
// control a person can use (buttons, fields, boxes, tabs, list rows, menus) that
// has no accessible name: one line each with its role, class and object name.
QStringList unnamedControls(QWidget *root);

} // namespace PlenwickTest
