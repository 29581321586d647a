#pragma once

#include "FileTimeline.h"
#include "SettingsTab.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <functional>
#include <optional>

class AccountSection;
class FileSystemDataManager;
class JoinTimelineView;
class QGroupBox;
class QFontMetrics;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QWidget;
class ShareSection;
class SharingController;
class SyncSection;

// The settings window, made for each showing: a header with Done, the list of
// tabs on the left and the chosen tab on the right (General, Sharing & Sync,
// About). It opens on the tab the main window asks for and reports every tab the
// user chooses, so the next showing starts on the tab last shown; opened while a
// year waits to be shared it shows Sharing & Sync with that year's row marked, and
// Done (or Escape) forgets that year.
//
// While shown and signed in it synchronises shared years when the application
// becomes active; its showing starts the periodic synchronisation. The work itself
// belongs to the SharingController, which outlives the window.
class SettingsView : public QDialog
{
    Q_OBJECT

public:
    static constexpr QSize fixedSize{600, 500};
    static constexpr int minimumTabListWidth = 160;
    static constexpr int tabRowHeight = 34;
    // The width a row of the tab list needs to show its title whole.
    static int tabRowWidth(const QFontMetrics &metrics, const QString &title);

    SettingsView(FileSystemDataManager *fileDataManager, SharingController *controller, SettingsTab selectedTab,
                 std::optional<FileTimeline> timelineToShare, QWidget *parent = nullptr);

    SettingsTab selectedTab() const { return m_selectedTab; }
    void selectTab(SettingsTab tab);
    std::optional<FileTimeline> timelineToShare() const { return m_timelineToShare; }

    // The list of tabs on the left: choosing a row (click, arrow keys, or its
    // accessible action) shows that tab.
    QListWidget *tabList() const { return m_tabList; }
    AccountSection *accountSection() const { return m_account; }
    ShareSection *shareSection() const { return m_share; }
    SyncSection *syncSection() const { return m_sync; }

    // The name under which a language is offered, the same in every language.
    static QString languageName(SupportedLanguage language);

    // How the confirmation alert is shown: by default a window-modal message box
    // that is opened without waiting for it. Tests install a recorder; an empty
    // function restores the default.
    using AlertPresenter = std::function<void(SettingsView *view, const QString &title, const QString &message)>;
    static void setAlertPresenterForTesting(AlertPresenter presenter);

public slots:
    // Done: forgets the year to share and closes the window.
    void dismissSettings();
    // Sync Now: a synchronisation unless one runs.
    void performManualSync();
    void handleAppDidBecomeActive();

signals:
    void selectedTabChanged(SettingsTab tab);
    void timelineToShareCleared();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *makeGeneralTab();
    QWidget *makeSyncTab();
    QWidget *makeAboutTab();
    void applyTexts();
    void updateTabList();
    void takeTabListChoice();
    void updateSignedInState();
    void showConfirmation(const QString &message);

    FileSystemDataManager *m_fileDataManager;
    SharingController *m_controller;
    SettingsTab m_selectedTab;
    std::optional<FileTimeline> m_timelineToShare;
    QPointer<QMessageBox> m_alert;
    QElapsedTimer m_shownAt;

    QLabel *m_title = nullptr;
    QPushButton *m_doneButton = nullptr;
    QListWidget *m_tabList = nullptr;
    QHash<SettingsTab, QListWidgetItem *> m_tabItems;
    QStackedWidget *m_pages = nullptr;

    QLabel *m_generalTitle = nullptr;
    QLabel *m_languageHeadline = nullptr;
    QLabel *m_languageLabel = nullptr;
    QToolButton *m_languageButton = nullptr;
    QLabel *m_languageCaption = nullptr;

    QScrollArea *m_sharingScroll = nullptr;
    QLabel *m_syncTitle = nullptr;
    AccountSection *m_account = nullptr;
    QWidget *m_signedInSections = nullptr;
    ShareSection *m_share = nullptr;
    QLabel *m_joinTitle = nullptr;
    JoinTimelineView *m_join = nullptr;
    SyncSection *m_sync = nullptr;
    QWidget *m_notice = nullptr;
    QLabel *m_noticeText = nullptr;

    QLabel *m_aboutTitle = nullptr;
    QLabel *m_aboutDescription = nullptr;
    QLabel *m_aboutVersion = nullptr;
    QPushButton *m_websiteButton = nullptr;
    QLabel *m_aboutCredits = nullptr;
};
