#pragma once

// Helpers for the tests of the settings window: its tab rows and share rows as
// it shows them.

#include "NamedChild.h"
#include "SettingsTab.h"
#include "SettingsView.h"
#include "TimelineShareRow.h"

#include <QLayout>
#include <QListWidget>
#include <QUuid>

namespace SettingsTest {

using PlenwickTest::namedChild;

// The share rows below `parent` (a settings window or its share section), in
// the order the section lays them out.
inline QList<TimelineShareRow *> shareRows(const QWidget *parent)
{
    QList<TimelineShareRow *> rows;
    for (const QLayout *layout : parent->findChildren<QLayout *>())
        for (int i = 0; i < layout->count(); ++i)
            if (auto *row = qobject_cast<TimelineShareRow *>(layout->itemAt(i)->widget()))
                rows.append(row);
    return rows;
}

// The share row of the year, or none.
inline TimelineShareRow *shareRow(const QWidget *parent, const QUuid &yearId)
{
    for (TimelineShareRow *row : shareRows(parent))
        if (row->timeline().id == yearId)
            return row;
    return nullptr;
}

// The tab list's row of the tab (the rows are in the tabs' order).
inline QListWidgetItem *tabItem(const SettingsView *view, SettingsTab tab)
{
    return view->tabList()->item(int(SettingsTabs::allCases().indexOf(tab)));
}

} // namespace SettingsTest
