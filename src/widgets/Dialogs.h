#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

// Every prompt, alert and file panel of the main window goes through this
// interface, so tests can answer them. Texts passed in are shown as plain text.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // A naming prompt with one text field; nothing when cancelled.
    virtual std::optional<QString> askText(QWidget *parent, const QString &title, const QString &message,
                                           const QString &initialText, const QString &acceptLabel,
                                           const QString &cancelLabel) = 0;
    // A question with a confirm and a cancel button; true when confirmed.
    virtual bool confirm(QWidget *parent, const QString &title, const QString &message, const QString &confirmLabel,
                         const QString &cancelLabel, bool destructive) = 0;
    // An alert with one OK button.
    virtual void alert(QWidget *parent, const QString &title, const QString &message) = 0;
    // Open panel; empty when cancelled. nameFilters as for QFileDialog.
    virtual QString openFile(QWidget *parent, const QString &title, const QStringList &nameFilters) = 0;
    // Save panel; empty when cancelled. The result always ends in requiredSuffix
    // (".week", ".zip", ".jpg") when one is given.
    virtual QString saveFile(QWidget *parent, const QString &title, const QString &defaultName,
                             const QString &requiredSuffix) = 0;

    // The dialogs in use: the real ones unless a test installed others.
    static Dialogs &current();
    // Tests install scripted dialogs; nullptr restores the real ones. Not owned.
    static void setCurrent(Dialogs *dialogs);
};
