// Saves pictures of the settings window's Sharing & Sync tab, signed out and
// signed in (a new account with a shared year), against the local backend:
//   scripts/with-local-backend xvfb-run -a -s "-screen 0 1280x900x24" \
//     build/bench/settings/settings_screenshot <out folder>
// Writes sharing-signed-out.png, and sharing-signed-in-<en|da>.png with
// sharing-signed-in-<en|da>-end.png (the tab scrolled to its end).

#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "Log.h"
#include "MemorySecretStore.h"
#include "SettingsView.h"
#include "ShareSection.h"
#include "SharingController.h"
#include "SupabaseManager.h"
#include "TimelineShareRow.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <cstdio>

namespace {

// Waits 300 ms, then renders the view and its children into a pixmap and saves it; the format
// follows the path's .png suffix, and false means the save failed, which main turns into exit
// status 1.
bool grab(SettingsView &view, const QString &path)
{
    QTest::qWait(300); // the spinner and layout settle
    return view.grab().save(path);
}

} // namespace

int main(int argc, char *argv[])
{
    installPlenwickLogHandler(); // the program's log lines, as its launch installs the handler
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenwick"));
    // Exactly one argument, the output folder, is accepted; a wrong call exits with 2, like a
    // missing backend, so status 1 stays for a failed capture or wait.
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_screenshot <out folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Creates the folder and any missing parents; a folder that already exists is fine.
    QDir().mkpath(out);
    const QString url = qEnvironmentVariable("PLENWICK_TEST_BACKEND_URL");
    const QString key = qEnvironmentVariable("PLENWICK_TEST_ANON_KEY");
    if (url.isEmpty() || key.isEmpty()) {
        std::fprintf(stderr, "settings_screenshot: run it under scripts/with-local-backend\n");
        return 2;
    }

    LocalizationManager texts(nullptr);
    LocalizationManager::setSharedForTesting(&texts);
    texts.setLanguage(SupportedLanguage::English);
    // Alerts the view raises go to a presenter that does nothing, so none is shown while the
    // pictures are taken.
    SettingsView::setAlertPresenterForTesting([](SettingsView *, const QString &, const QString &) {});

    SupabaseManager::Options gatewayOptions;
    gatewayOptions.configuration = BackendConfiguration::fromValues(url, key);
    gatewayOptions.secretStore = std::make_shared<MemorySecretStore>();
    // No session is restored, so the first picture is taken before any sign-in.
    gatewayOptions.restoreSession = false;
    SupabaseManager gateway(gatewayOptions);

    QTemporaryDir dir;
    FileSystemDataManager::Options storeOptions;
    storeOptions.rootDirectory = dir.path() + QStringLiteral("/Plenwick");
    FileSystemDataManager store(storeOptions);
    // Waits up to 10 s for the first load to finish with at least one year, exiting 1 otherwise.
    if (!QTest::qWaitFor([&] { return !store.isLoadingTimelines() && !store.timelines().isEmpty(); }, 10000))
        return 1;
    // The year made here is looked up below at index 1 of the store's list.
    bool made = false;
    store.createTimeline(QStringLiteral("Summer & Friends"), [&](std::optional<FileTimeline>) { made = true; });
    if (!QTest::qWaitFor([&] { return made; }, 10000))
        return 1;
    SharingController controller(&store, &gateway);

    {
        // Scoped so the signed-out view is gone before sign-up and a new view is built for the
        // signed-in pictures.
        SettingsView view(&store, &controller, SettingsTab::Sync, std::nullopt);
        view.setWindowModality(Qt::NonModal);
        view.show();
        if (!grab(view, out + QStringLiteral("/sharing-signed-out.png")))
            return 1;
    }

    // Six characters of a fresh UUID give each run a new address, so repeated runs against the
    // same backend each sign up a new account.
    const QString email =
        QStringLiteral("alex.") + QUuid::createUuid().toString(QUuid::Id128).left(6) + QStringLiteral("@example.com");
    // Blocks until sign-up finishes; any result but signedIn exits 1.
    if (QCoro::waitFor(gateway.signUp(email, QStringLiteral("correct-horse-42"))) != SignUpResult::signedIn)
        return 1;
    SettingsView view(&store, &controller, SettingsTab::Sync, std::nullopt);
    view.setWindowModality(Qt::NonModal);
    view.show();
    // The second year's row ("Summer & Friends").
    TimelineShareRow *row = nullptr;
    for (TimelineShareRow *candidate : view.shareSection()->findChildren<TimelineShareRow *>())
        if (candidate->timeline().id == store.timelines().value(1).id)
            row = candidate;
    // With no matching row the sharing steps are skipped, but the pictures are still taken.
    if (row) {
        // The share button is clicked only after the row's status check ends, then the code waits
        // until the row shows its share code.
        if (!QTest::qWaitFor([&] { return !row->isCheckingStatus(); }, 10000))
            return 1;
        row->findChild<QPushButton *>(QStringLiteral("makeSharedButton"))->click();
        if (!QTest::qWaitFor([&] { return row->showingCode(); }, 10000))
            return 1;
    }
    // The pictures wait until the controller is no longer syncing.
    if (!QTest::qWaitFor([&] { return !controller.isSyncing(); }, 10000))
        return 1;
    const std::pair<SupportedLanguage, QString> languages[] = {{SupportedLanguage::English, QStringLiteral("en")},
                                                               {SupportedLanguage::Danish, QStringLiteral("da")}};
    // Each language gets two pictures: the tab scrolled to its top, then to its end.
    for (const auto &[language, tag] : languages) {
        texts.setLanguage(language);
        QScrollBar *scroll = view.findChild<QScrollArea *>(QStringLiteral("sharingScrollArea"))->verticalScrollBar();
        scroll->setValue(scroll->minimum());
        if (!grab(view, out + QStringLiteral("/sharing-signed-in-%1.png").arg(tag)))
            return 1;
        scroll->setValue(scroll->maximum());
        if (!grab(view, out + QStringLiteral("/sharing-signed-in-%1-end.png").arg(tag)))
            return 1;
    }
    return 0;
}
