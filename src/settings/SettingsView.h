#pragma once

#include "FileTimeline.h"
#include "SettingsTab.h"

#include <QDialog>
#include <QHash>
#include <optional>

class FileSystemDataManager;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

// The settings sheet of the main window: a header with Done, the list of tabs on
// the left and the chosen tab's content on the right. It opens on the tab the
// window asks for and reports every tab the user chooses, so the window reopens
// it on the tab last shown. Opened while a year waits to be shared, it shows the
// Sharing & Sync tab; Done clears that year.
class SettingsView : public QDialog
{
    Q_OBJECT

public:
    SettingsView(FileSystemDataManager *fileDataManager, SettingsTab selectedTab,
                 std::optional<FileTimeline> timelineToShare, QWidget *parent = nullptr);

    SettingsTab selectedTab() const { return m_selectedTab; }
    void selectTab(SettingsTab tab);
    std::optional<FileTimeline> timelineToShare() const { return m_timelineToShare; }

    QPushButton *doneButton() const { return m_doneButton; }
    QPushButton *tabButton(SettingsTab tab) const { return m_tabButtons.value(tab); }
    QToolButton *languageMenuButton() const { return m_languageButton; }
    // The name under which a language is offered, the same in every language.
    static QString languageName(SupportedLanguage language);

public slots:
    // Done: forgets the year to share and closes the sheet.
    void dismissSettings();

signals:
    void selectedTabChanged(SettingsTab tab);
    void timelineToShareCleared();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeGeneralTab();
    QWidget *makeSyncTab();
    QWidget *makeAboutTab();
    void applyTexts();
    void updateTabButtons();

    FileSystemDataManager *m_fileDataManager;
    SettingsTab m_selectedTab;
    std::optional<FileTimeline> m_timelineToShare;

    QLabel *m_title = nullptr;
    QPushButton *m_doneButton = nullptr;
    QHash<SettingsTab, QPushButton *> m_tabButtons;
    QStackedWidget *m_pages = nullptr;

    QLabel *m_generalTitle = nullptr;
    QLabel *m_languageHeadline = nullptr;
    QLabel *m_languageLabel = nullptr;
    QToolButton *m_languageButton = nullptr;
    QLabel *m_languageCaption = nullptr;
    QLabel *m_syncTitle = nullptr;
    QLabel *m_aboutTitle = nullptr;
    QLabel *m_aboutDescription = nullptr;
    QLabel *m_aboutVersion = nullptr;
    QPushButton *m_websiteButton = nullptr;
    QLabel *m_aboutCredits = nullptr;
};
