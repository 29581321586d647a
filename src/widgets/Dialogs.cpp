/*
 * Routes the application's prompts through a replaceable Dialogs object. QtDialogs implements each
 * prompt with a modal Qt dialog run by exec(). Dialogs::current() returns that real implementation
 * unless setCurrent() has stored another object in the function-local pointer behind installed().
 * Titles and messages are switched to plain text before any dialog is shown.
 */
#include "Dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

namespace {

QString withSuffix(QString path, const QString &suffix)
{
    // Appends only when both strings are non-empty, and the match ignores case: "report" becomes
    // "report.zip", while "report.ZIP" stays as it is.
    if (!path.isEmpty() && !suffix.isEmpty() && !path.endsWith(suffix, Qt::CaseInsensitive))
        path += suffix;
    return path;
}

// A message box reads its informative text as rich text when it looks like
// markup; messages here may carry outside text and are shown as they stand.
// A message box showing its title and message as plain text.
void setPlainTexts(QMessageBox &box, const QString &title, const QString &message)
{
    box.setWindowTitle(title);
    box.setText(title);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(message);
    // setTextFormat covers only the main text label, so the informative label is looked up by its
    // Qt object name; when no such child exists the message keeps the default format.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

class QtDialogs final : public Dialogs
{
public:
    std::optional<QString> askText(QWidget *parent, const QString &title, const QString &message,
                                   const QString &initialText, const QString &acceptLabel,
                                   const QString &cancelLabel) override
    {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(title);
        dialog.setLabelText(message);
        // The message may name a year: shown as plain text.
        for (QLabel *label : dialog.findChildren<QLabel *>())
            label->setTextFormat(Qt::PlainText);
        dialog.setTextValue(initialText);
        dialog.setOkButtonText(acceptLabel);
        dialog.setCancelButtonText(cancelLabel);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.textValue();
    }

    bool confirm(QWidget *parent, const QString &title, const QString &message, const QString &confirmLabel,
                 const QString &cancelLabel, bool destructive) override
    {
        QMessageBox box(parent);
        setPlainTexts(box, title, message);
        box.setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
        QPushButton *confirmButton =
            box.addButton(confirmLabel, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
        QPushButton *cancelButton = box.addButton(cancelLabel, QMessageBox::RejectRole);
        // With cancel as the default button, pressing Return does not confirm, which matters most
        // for destructive actions.
        box.setDefaultButton(cancelButton);
        box.exec();
        // Leaving the box by Escape or by closing it never makes confirmButton the clicked button,
        // so only an explicit confirm returns true.
        return box.clickedButton() == confirmButton;
    }

    void alert(QWidget *parent, const QString &title, const QString &message) override
    {
        QMessageBox box(parent);
        setPlainTexts(box, title, message);
        box.addButton(QMessageBox::Ok);
        box.exec();
    }

    QString openFile(QWidget *parent, const QString &title, const QStringList &nameFilters) override
    {
        QFileDialog dialog(parent, title);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilters(nameFilters);
        // An accepted dialog with no selected file is treated like a cancel and yields an empty
        // string.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().constFirst();
    }

    QString saveFile(QWidget *parent, const QString &title, const QString &defaultName,
                     const QString &requiredSuffix) override
    {
        QFileDialog dialog(parent, title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The panel starts in the user's download folder; selectFile then fills in the suggested
        // name.
        dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        dialog.selectFile(defaultName);
        if (!requiredSuffix.isEmpty()) {
            // requiredSuffix is taken to begin with a dot: ".zip" gives the default suffix "zip"
            // and the name filter "*.zip".
            dialog.setDefaultSuffix(requiredSuffix.mid(1));
            dialog.setNameFilter(QStringLiteral("*%1").arg(requiredSuffix));
        }
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        // The dialog adds its default suffix only to names without any suffix, so a typed
        // "report.txt" stays as it is there; withSuffix turns it into "report.txt.zip".
        return withSuffix(dialog.selectedFiles().constFirst(), requiredSuffix);
    }
};

Dialogs *&installed()
{
    // Returning a reference to this function-local pointer lets setCurrent write it and current
    // read it; it starts as null, meaning the real dialogs.
    static Dialogs *dialogs = nullptr;
    return dialogs;
}

} // namespace

Dialogs &Dialogs::current()
{
    // The real dialogs are built on first use and live until program exit; an installed object is
    // not owned, so it has to stay alive while it is installed.
    static QtDialogs real;
    return installed() ? *installed() : real;
}

void Dialogs::setCurrent(Dialogs *dialogs)
{
    installed() = dialogs;
}
