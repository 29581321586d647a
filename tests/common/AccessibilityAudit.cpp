/*
 * Walks the accessibility tree from a widget depth-first and collects a one-line description of
 * each node that has a control role and a blank accessible name. unnamedControls owns the result
 * list and starts the walk at depth zero. walk recurses through the children and appends to that
 * list. isControl decides which roles count as controls.
 */
#include "AccessibilityAudit.h"

#include <QAccessible>
#include <QSet>
#include <QWidget>

namespace PlenwickTest {

namespace {

bool isControl(QAccessible::Role role)
{
    // The set is built once, on the first call. List and PageTabList are included, so a list or
    // tab strip needs a name of its own and not only its rows.
    static const QSet<QAccessible::Role> controls = {
        QAccessible::Button,     QAccessible::CheckBox,       QAccessible::RadioButton,  QAccessible::ComboBox,
        QAccessible::EditableText, QAccessible::SpinBox,      QAccessible::Slider,       QAccessible::Dial,
        QAccessible::ButtonMenu, QAccessible::ButtonDropDown, QAccessible::ButtonDropGrid, QAccessible::PageTab,
        QAccessible::ListItem,   QAccessible::MenuItem,       QAccessible::Link,         QAccessible::HotkeyField,
        QAccessible::List,       QAccessible::PageTabList,
    };
    return controls.contains(role);
}

void walk(QAccessibleInterface *node, QStringList &unnamed, int depth)
{
    // Nodes deeper than 64 are not visited, so recursion stops after 65 levels.
    if (!node || !node->isValid() || depth > 64)
        return;
    // The name is trimmed before the check, so a name of only spaces counts as missing.
    if (isControl(node->role()) && node->text(QAccessible::Name).trimmed().isEmpty()) {
        QObject *object = node->object();
        // Gives lines such as role N, QPushButton "save" in QDialog. A node without a QObject,
        // such as a list row, shows as item "" with empty quotes.
        unnamed.append(QStringLiteral("role %1, %2 \"%3\"")
                           .arg(int(node->role()))
                           .arg(object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("item"))
                           .arg(object ? object->objectName() : QString())
                       + (object && object->parent()
                              ? QStringLiteral(" in %1").arg(QString::fromLatin1(object->parent()->metaObject()->className()))
                              : QString()));
    }
    for (int index = 0; index < node->childCount(); ++index)
        walk(node->child(index), unnamed, depth + 1);
}

} // namespace

QStringList unnamedControls(QWidget *root)
{
    QStringList unnamed;
    walk(QAccessible::queryAccessibleInterface(root), unnamed, 0);
    return unnamed;
}

} // namespace PlenwickTest
