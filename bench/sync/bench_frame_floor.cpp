// The floor of the pull bench: a bare window of the view's size that paints a
// whole frame every 16 ms and does nothing else, run beside the program on the same machine and the
// same X server. Its longest event-loop turn is what the machine alone keeps a
// frame waiting (the X round trips, the waits for a processor) while the pull
// runs beside it.
//
// bench_pull_shown_year starts it and reads it: it prints "ready" once its
// window is exposed, and when its standard input closes it prints every turn
// longer than 2 ms as "turn <start ns> <length ns> <processor ns> <queued ns>"
// (the start on the monotonic clock) and ends.
#include "EventLoopTurns.h"

#include <QPainter>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <unistd.h>

using namespace EventLoopTurns;

namespace {

class FlashingWindow : public QWidget
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), (++m_frames & 1) ? QColor(200, 60, 60) : QColor(60, 60, 200));
    }

private:
    int m_frames = 0;
};

} // namespace

int main(int argc, char **argv)
{
    WatchingApplication app(argc, argv);
    FlashingWindow window;
    window.setWindowTitle(QStringLiteral("frame floor"));
    // As large as the program's view, and beside it, not over it (the bench's
    // X screen is 2600 wide).
    window.resize(1280, 900);
    window.move(1300, 0);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;

    // A frame every 16 ms, and the same 1 ms heartbeat as the program's.
    QTimer frame;
    frame.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frame, &QTimer::timeout, &window, qOverload<>(&QWidget::update));
    frame.start(16);
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [] {});
    heartbeat.start(1);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char bytes[64];
        if (::read(STDIN_FILENO, bytes, sizeof bytes) <= 0) {
            input.setEnabled(false);
            app.watching = false;
            QApplication::quit();
        }
    });
    app.watching = true;
    printf("ready\n");
    fflush(stdout);
    QApplication::exec();
    for (const WatchingApplication::Turn &turn : std::as_const(app.turnsOver2ms))
        printf("turn %lld %lld %lld %lld\n", qlonglong(turn.startNs), qlonglong(turn.wallNs), qlonglong(turn.cpuNs),
               qlonglong(turn.queuedNs));
    return 0;
}
