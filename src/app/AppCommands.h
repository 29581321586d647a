#pragma once

#include <QObject>

// The application-wide menu commands. The menu items only announce them; the
// main window's content answers: uploadWeekFile opens the week-file import,
// downloadCurrentWeek exports the front card, openSettings opens the settings on
// the tab last shown.
class AppCommands : public QObject
{
    Q_OBJECT

public:
    explicit AppCommands(QObject *parent = nullptr);

    // The process-wide instance.
    static AppCommands *shared();

signals:
    void openSettings();
    void uploadWeekFile();
    void downloadCurrentWeek();
};
