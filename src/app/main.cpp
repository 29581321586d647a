#include "ZazevEdu.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The years and the front card are read while the toolkit starts.
    ZazevEdu::prepareLaunch({});
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    ZazevEdu plenwick;
    plenwick.show();
    return app.exec();
}
