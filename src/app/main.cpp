#include "CardPictureCache.h"
#include "Launch.h"
#include "Preferences.h"
#include "ZazevEdu.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Process-wide settings come first, before any thread starts.
    CardPictureCache::keepLargeBuffersMapped();
    // The years and the front card are read while the toolkit starts.
    Launch::start({});
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(Preferences::organization));
    QApplication::setApplicationName(QString::fromLatin1(Preferences::application));
    ZazevEdu plenwick;
    plenwick.show();
    return app.exec();
}
