#pragma once

#include "FileTimeline.h"

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <optional>

class FileSystemDataManager;
class QLabel;
class QVBoxLayout;
class SharingController;
class TimelineShareRow;

// "Share Your Years": one share row per year, in the store's order. Rows are kept
// by year id while the list changes, so a row keeps what it shows (its code, its
// running Make Shared) when years are added, renamed, moved or removed around it.
class ShareSection : public QWidget
{
    Q_OBJECT

public:
    ShareSection(FileSystemDataManager *store, SharingController *controller, std::optional<QUuid> highlightedId,
                 QWidget *parent = nullptr);

    void setHighlightedId(std::optional<QUuid> id);

private:
    void rebuild();
    void applyTexts();

    FileSystemDataManager *m_store;
    SharingController *m_controller;
    std::optional<QUuid> m_highlightedId;
    QLabel *m_title = nullptr;
    QLabel *m_explanation = nullptr;
    QLabel *m_noYears = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QHash<QUuid, TimelineShareRow *> m_rows;
    QList<QUuid> m_order;
};
