/*
 * Provides a Dialogs implementation for tests that answers from queues filled in advance and
 * records every call. It also provides a guard against real application-modal dialogs.
 * ScriptedDialogs makes itself the current Dialogs on construction and restores the previous one
 * on destruction, so nested instances must be destroyed in the reverse order of their creation.
 * useScriptedDialogsByDefault installs a default instance that lasts the whole run, plus an
 * application-wide event filter. The filter passes each modal dialog to the hook set by
 * setModalDialogReport, or fails the running test when there is no hook.
 */
#include "ScriptedDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

namespace PlenwickTest {

ScriptedDialogs::ScriptedDialogs() : m_previous(&Dialogs::current())
{
    Dialogs::setCurrent(this);
}

ScriptedDialogs::~ScriptedDialogs()
{
    Dialogs::setCurrent(m_previous);
}

std::optional<QString> ScriptedDialogs::askText(QWidget *, const QString &title, const QString &message,
                                                const QString &initialText, const QString &acceptLabel, const QString &)
{
    calls << QStringLiteral("ask");
    prompts.append({title, message, initialText, acceptLabel});
    // An empty queue and a queued nullopt both answer as a cancelled prompt.
    return textAnswers.isEmpty() ? std::nullopt : textAnswers.dequeue();
}

bool ScriptedDialogs::confirm(QWidget *, const QString &title, const QString &, const QString &, const QString &, bool)
{
    calls << QStringLiteral("confirm ") + title;
    return confirmAnswers.isEmpty() ? false : confirmAnswers.dequeue();
}

void ScriptedDialogs::alert(QWidget *, const QString &title, const QString &message)
{
    calls << QStringLiteral("alert ") + title;
    alertMessages << message;
}

QString ScriptedDialogs::openFile(QWidget *, const QString &, const QStringList &nameFilters)
{
    calls << QStringLiteral("open");
    openFilters = nameFilters;
    // Open and save panels share this counter, so panels == 1 holds after either kind of panel.
    ++panels;
    return openAnswers.isEmpty() ? QString() : openAnswers.dequeue();
}

QString ScriptedDialogs::saveFile(QWidget *, const QString &, const QString &defaultName, const QString &suffix)
{
    // With default name "Week 25" and suffix "pdf", the call is recorded as "save Week 25 pdf".
    calls << QStringLiteral("save %1 %2").arg(defaultName, suffix);
    ++panels;
    return saveAnswers.isEmpty() ? QString() : saveAnswers.dequeue();
}

namespace {

ModalDialogReport &modalDialogReport()
{
    static ModalDialogReport report;
    return report;
}

void reportModalDialog(const QString &description)
{
    // An empty std::function, whether the default or one set from nothing, falls through to
    // failing the test.
    if (modalDialogReport()) {
        modalDialogReport()(description);
        return;
    }
    QTest::qFail(qPrintable(QStringLiteral("a real modal dialog opened in a test: ") + description), __FILE__,
                 __LINE__);
}

// Watches every widget that shows: a dialog that blocks the program (exec(),
// as the real dialogs, message boxes and file panels do) is reported and
// rejected as soon as its own event loop runs. Sheets opened with open() on a
// window stay: they block nothing.
class ModalDialogGuard : public QObject
{
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *dialog = qobject_cast<QDialog *>(watched);
            // Only application-modal dialogs are caught. Window-modal sheets shown with open()
            // pass through.
            if (dialog && dialog->windowModality() == Qt::ApplicationModal) {
                reportModalDialog(
                    QStringLiteral("%1 \"%2\"")
                        .arg(QString::fromLatin1(dialog->metaObject()->className()), dialog->windowTitle()));
                // The reject is deferred to the next event-loop turn, which runs inside the
                // dialog's own exec() loop. Because the dialog is the timer's context, and because
                // of the QPointer check, a dialog deleted in the meantime is skipped.
                QTimer::singleShot(0, dialog, [guarded = QPointer<QDialog>(dialog)] {
                    if (guarded)
                        guarded->reject();
                });
            }
        }
        // Returns false so the event is never consumed and the dialog still shows as usual.
        return false;
    }
};

} // namespace

void useScriptedDialogsByDefault()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // This static instance becomes current and stays current until the program exits, because its
    // destructor runs only then.
    static ScriptedDialogs defaults;
    auto *guard = new ModalDialogGuard;
    // Parenting the guard to qApp means it is deleted along with the application.
    guard->setParent(qApp);
    qApp->installEventFilter(guard);
}

void setModalDialogReport(ModalDialogReport report)
{
    modalDialogReport() = std::move(report);
}

} // namespace PlenwickTest
