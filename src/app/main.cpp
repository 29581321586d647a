#include "FileSystemDataManager.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    FileSystemDataManager store;
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Plenwick"));
    window.resize(650, 650);
    window.show();
    return app.exec();
}
