#pragma once

#include <QWidget>

class FileSystemDataManager;
class QLabel;
class QPushButton;
class SharingController;
class Spinner;

// "Sync From Cloud": when the last pull of shared years succeeded, and Sync Now
// with a spinner laid over it while a synchronisation runs.
class SyncSection : public QWidget
{
    Q_OBJECT

public:
    SyncSection(FileSystemDataManager *store, SharingController *controller, QWidget *parent = nullptr);

    // The status line as it reads now.
    QString lastSyncedText() const;

signals:
    void syncNowPressed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void applyTexts();
    void placeOverlay();

    FileSystemDataManager *m_store;
    SharingController *m_controller;
    QLabel *m_title = nullptr;
    QLabel *m_automatic = nullptr;
    QLabel *m_lastSynced = nullptr;
    QPushButton *m_syncNow = nullptr;
    QWidget *m_overlay = nullptr;
    QLabel *m_syncingLabel = nullptr;
};
