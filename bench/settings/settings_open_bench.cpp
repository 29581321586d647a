// Opening the settings window with 50 years listed, on the Sharing & Sync tab:
// made, shown and laid out until the event queue is empty. Alternates with a
// peer (an empty 600 x 500 dialog shown the same way) and prints the median time
// and the median of the paired ratios.
#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "Log.h"
#include "MemorySecretStore.h"
#include "SettingsView.h"
#include "SharingController.h"
#include "SupabaseManager.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Make>
double timeShowing(Make make)
{
    QElapsedTimer timer;
    timer.start();
    auto dialog = make();
    dialog->show();
    QApplication::processEvents();
    const double ms = timer.nsecsElapsed() / 1e6;
    delete dialog;
    QApplication::processEvents();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    LocalizationManager texts(nullptr);
    LocalizationManager::setSharedForTesting(&texts);
    QTemporaryDir dir;
    SupabaseManager::Options gatewayOptions;
    gatewayOptions.secretStore = std::make_shared<MemorySecretStore>();
    gatewayOptions.restoreSession = false;
    SupabaseManager gateway(gatewayOptions);
    FileSystemDataManager::Options storeOptions;
    storeOptions.rootDirectory = dir.path() + QStringLiteral("/Plenwick");
    FileSystemDataManager store(storeOptions);
    if (!QTest::qWaitFor([&] { return !store.isLoadingTimelines() && !store.timelines().isEmpty(); }, 10000))
        return 1;
    int pending = 0;
    for (int i = store.timelines().size(); i < 50; ++i) {
        ++pending;
        store.createTimeline(QStringLiteral("Year %1").arg(i), [&](std::optional<FileTimeline>) { --pending; });
    }
    if (!QTest::qWaitFor([&] { return pending == 0 && store.timelines().size() == 50; }, 20000))
        return 1;
    SharingController controller(&store, &gateway);

    QList<double> times, ratios;
    for (int round = 0; round < 21; ++round) {
        const double settings = timeShowing(
            [&] { return new SettingsView(&store, &controller, SettingsTab::Sync, store.timelines().constFirst()); });
        const double peer = timeShowing([] {
            auto *dialog = new QDialog;
            dialog->setFixedSize(600, 500);
            return dialog;
        });
        if (round == 0)
            continue; // warm-up
        times.append(settings);
        ratios.append(settings / peer);
    }
    std::printf("settings window, 50 years: median %.1f ms to open; median ratio to an empty dialog %.1f\n",
                median(times), median(ratios));
    LocalizationManager::setSharedForTesting(nullptr);
    return 0;
}
