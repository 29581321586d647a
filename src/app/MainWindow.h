#pragma once

#include <QMainWindow>

class AppCommands;
class ContentView;
class FileSystemDataManager;
class QAction;

// The program's one window: native title bar and frame, the content view as its
// whole content (at least 450 x 650, at first 650 x 650), and a menu bar whose first menu holds the week-file commands
// and the settings, and ends with Quit. The menu items announce their commands on AppCommands; the
// window connects them to the content's handlers.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int minimumWidth = 450;
    static constexpr int minimumHeight = 650;
    static constexpr int idealWidth = 650;
    static constexpr int idealHeight = 650;

    MainWindow(FileSystemDataManager *store, AppCommands *commands, QWidget *parent = nullptr);

    ContentView *contentView() const { return m_contentView; }

private:
    ContentView *m_contentView = nullptr;
    QAction *m_uploadWeekFile = nullptr;
    QAction *m_downloadCurrentWeek = nullptr;
    QAction *m_settings = nullptr;
    QAction *m_quit = nullptr;
};
