#include "ZazevEdu.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    ZazevEdu plenwick;
    plenwick.show();
    return app.exec();
}
