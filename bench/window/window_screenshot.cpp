// Saves a picture of the Plenwick window at a given size:
//   window_screenshot <storage folder> <width> <height> <out.png> [--rename]
// The window is grabbed once its content shows the cards (or after 10 s).
// --rename first starts renaming the selected year (in place on its tab when the
// window is wide).

#include "ContentView.h"
#include "LayoutBreakpoint.h"
#include "MainWindow.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    const QStringList args = app.arguments();
    if (args.size() != 5 && !(args.size() == 6 && args[5] == QLatin1String("--rename"))) {
        std::fprintf(stderr, "usage: window_screenshot <storage folder> <width> <height> <out.png> [--rename]\n");
        return 2;
    }
    FileSystemDataManager::Options options;
    options.rootDirectory = args[1];
    ZazevEdu plenwick(options);
    plenwick.window()->resize(args[2].toInt(), args[3].toInt());
    plenwick.show();
    ContentView *content = plenwick.window()->contentView();
    QElapsedTimer timer;
    timer.start();
    while (content->contentState() != ContentView::ContentState::Cards && timer.elapsed() < 10000)
        QTest::qWait(50);
    if (args.size() == 6 && content->selectedYear() && !LayoutBreakpoint::isNarrow(content->width()))
        content->requestRenameYear(*content->selectedYear());
    QTest::qWait(1500); // let the clouds and the cards settle
    const bool saved = plenwick.window()->grab().save(args[4]);
    return saved ? 0 : 1;
}
