#pragma once

#include "Dialogs.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace PlenwickTest {

// Dialogs answered from queues given in advance (an empty queue: cancelled, not
// confirmed); every call is recorded. Installs itself while it lives and puts
// back the dialogs that were in use before.
class ScriptedDialogs : public Dialogs
{
public:
    struct Prompt
    {
        QString title;
        QString message;
        QString initialText;
        QString acceptLabel;
    };

    ScriptedDialogs();
    ~ScriptedDialogs() override;
    ScriptedDialogs(const ScriptedDialogs &) = delete;
    ScriptedDialogs &operator=(const ScriptedDialogs &) = delete;

    QQueue<std::optional<QString>> textAnswers;
    QQueue<QString> openAnswers;
    QQueue<QString> saveAnswers;
    QQueue<bool> confirmAnswers;

    QStringList calls;     // "ask", "open", "save <default name> <suffix>", "confirm <title>", "alert <title>"
    QList<Prompt> prompts; // the naming prompts, in order
    QStringList alertMessages;
    QStringList openFilters; // the name filters of the last open panel
    int panels = 0;          // open and save panels shown

    std::optional<QString> askText(QWidget *, const QString &title, const QString &message, const QString &initialText,
                                   const QString &acceptLabel, const QString &) override;
    bool confirm(QWidget *, const QString &title, const QString &, const QString &, const QString &, bool) override;
    void alert(QWidget *, const QString &title, const QString &message) override;
    QString openFile(QWidget *, const QString &, const QStringList &) override;
    QString saveFile(QWidget *, const QString &, const QString &defaultName, const QString &suffix) override;

private:
    Dialogs *m_previous;
};

// From now on, for the whole test run: scripted dialogs answer whatever no
// test answers itself, and a real modal dialog that opens anyway fails the
// running test at once and is closed, instead of waiting for a click that
// never comes. Safe to call more than once. Needs the application object.
void useScriptedDialogsByDefault();

// How a real modal dialog is reported; by default (or given nothing) the running
// test fails. Tests of the guard itself replace it.
using ModalDialogReport = std::function<void(const QString &description)>;
void setModalDialogReport(ModalDialogReport report);

} // namespace PlenwickTest
