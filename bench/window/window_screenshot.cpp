// Saves a picture of the Plenwick window at a given size:
//   window_screenshot <storage folder> <width> <height> <out.png> [--rename] [--step N] [--import FILE]
// The window is pictured once its content shows the cards (or after 10 s).
// --rename first starts renaming the selected year (in place on its tab when the
// window is wide). --step N steps N cards down and back up one at a time, as the
// arrow keys do, before the picture. --import FILE imports the week file into the
// selected year; the picture is taken while the alert of a failed import is open.
// The picture is what the screen shows (the window's own repaint path, and the
// alert over it), not a fresh paint of the widgets.

#include "ContentView.h"
#include "LayoutBreakpoint.h"
#include "Log.h"
#include "MainWindow.h"
#include "NamedChild.h"
#include "WeekFileExchange.h"
#include "ZazevEdu.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>

namespace {

QPixmap screenPicture(QWidget *window)
{
    const QRect frame = window->frameGeometry();
    // The frame and a margin around it: an alert may stand out over the edge.
    const QRect area = frame.adjusted(-40, -40, 40, 40).intersected(window->screen()->geometry());
    return window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
}

} // namespace

int main(int argc, char *argv[])
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    QStringList args = app.arguments();
    bool rename = false;
    int steps = 0;
    QString importFile;
    for (int i = 5; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rename"))
            rename = true;
        else if (args[i] == QLatin1String("--step") && i + 1 < args.size())
            steps = args[++i].toInt();
        else if (args[i] == QLatin1String("--import") && i + 1 < args.size())
            importFile = args[++i];
        else
            args.clear();
    }
    if (args.size() < 5) {
        std::fprintf(stderr,
                     "usage: window_screenshot <storage folder> <width> <height> <out.png> [--rename] "
                     "[--step N] [--import FILE]\n");
        return 2;
    }
    FileSystemDataManager::Options options;
    options.rootDirectory = args[1];
    ZazevEdu plenwick(options);
    PlenwickTest::topLevel<MainWindow>()->resize(args[2].toInt(), args[3].toInt());
    plenwick.show();
    ContentView *content = PlenwickTest::topLevel<MainWindow>()->contentView();
    QElapsedTimer timer;
    timer.start();
    while (content->contentState() != ContentView::ContentState::Cards && timer.elapsed() < 10000)
        QTest::qWait(50);
    if (rename && content->selectedYear() && !LayoutBreakpoint::isNarrow(content->width()))
        content->requestRenameYear(*content->selectedYear());
    QTest::qWait(1500); // let the clouds and the cards settle
    for (int i = 0; i < steps; ++i) {
        content->handleScroll(-100);
        QTest::qWait(400);
    }
    for (int i = 0; i < steps; ++i) {
        content->handleScroll(100);
        QTest::qWait(400);
    }
    if (steps > 0)
        QTest::qWait(1000);

    if (!importFile.isEmpty() && content->selectedYear()) {
        bool saved = false;
        // The alert runs its own loop: the picture is taken from inside it.
        QTimer::singleShot(1500, [&] {
            saved = screenPicture(PlenwickTest::topLevel<MainWindow>()).save(args[4]);
            if (QWidget *alert = QApplication::activeModalWidget())
                alert->close();
        });
        PlenwickTest::namedChild<WeekFileExchange>(content, "weekFiles")->importWeekFileFrom(importFile, *content->selectedYear());
        QTest::qWait(2500);
        return saved ? 0 : 1;
    }
    const bool saved = screenPicture(PlenwickTest::topLevel<MainWindow>()).save(args[4]);
    return saved ? 0 : 1;
}
