/*
 * Shows one share row per year of the store, under a header, an explanation and a label for when
 * there are no years. The constructor builds that fixed part and then calls rebuild, which runs
 * again on every timelinesChanged from the store. Rows live in m_rows keyed by year id, and
 * m_order holds the ids in the order the layout shows them. setHighlightedId and rebuild both mark
 * only the row whose year id equals m_highlightedId, so a null id leaves no row marked.
 */
#include "ShareSection.h"

#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "SettingsSection.h"
#include "TimelineShareRow.h"

#include <QLabel>
#include <QVBoxLayout>

using namespace SettingsSection;

ShareSection::ShareSection(FileSystemDataManager *store, SharingController *controller,
                           std::optional<QUuid> highlightedId, QWidget *parent)
    : QWidget(parent), m_store(store), m_controller(controller), m_highlightedId(highlightedId)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_title = addHeader(layout, this, QStringLiteral("square.and.arrow.up"));
    m_explanation = label(this, 11, 400, Tone::Secondary);
    m_explanation->setWordWrap(true);
    m_explanation->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(m_explanation);
    m_noYears = label(this, 13, 400, Tone::Secondary);
    m_noYears->setContentsMargins(0, 8, 0, 8);
    layout->addWidget(m_noYears);
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(8);
    layout->addLayout(m_rowsLayout);

    connect(m_store, &FileSystemDataManager::timelinesChanged, this, &ShareSection::rebuild);
    // The titles and captions are filled in by applyTexts through this binding, not by the
    // constructor's own code.
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
    rebuild();
}

void ShareSection::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    m_title->setText(texts->localizedString(TranslationKey::shareYourYears));
    m_explanation->setText(texts->localizedString(TranslationKey::timelinesLocalMessage));
    m_noYears->setText(texts->localizedString(TranslationKey::noYearsToShare));
}

void ShareSection::setHighlightedId(std::optional<QUuid> id)
{
    m_highlightedId = id;
    // Only rows that already exist are updated. Rows made later by rebuild read m_highlightedId
    // when they are made.
    for (TimelineShareRow *row : std::as_const(m_rows))
        row->setHighlighted(m_highlightedId && row->timeline().id == *m_highlightedId);
}

void ShareSection::rebuild()
{
    const QList<FileTimeline> timelines = m_store->timelines();
    QHash<QUuid, TimelineShareRow *> kept;
    QList<QUuid> order;
    for (const FileTimeline &timeline : timelines) {
        const bool highlighted = m_highlightedId && timeline.id == *m_highlightedId;
        // take removes the row from m_rows. After this loop m_rows therefore holds only rows whose
        // years have left the store.
        TimelineShareRow *row = m_rows.take(timeline.id);
        if (row) {
            row->setTimeline(timeline);
            row->setHighlighted(highlighted);
        } else {
            row = new TimelineShareRow(timeline, m_controller, highlighted, this);
        }
        kept.insert(timeline.id, row);
        order.append(timeline.id);
    }
    // Rows of years that are gone.
    for (TimelineShareRow *row : std::as_const(m_rows)) {
        // Hiding makes the row vanish at once, because deleteLater frees it only once control
        // returns to the event loop.
        row->hide();
        row->deleteLater();
    }
    m_rows = kept;

    // The layout is redone only when the order of ids changed. Example: with years A, B and C and
    // B removed, the order [A, C] differs from [A, B, C], so the layout is redone. A rename alone
    // keeps the order and leaves the layout untouched. takeAt hands back layout items, and
    // deleting them leaves the row widgets alive so they can be added again.
    if (order != m_order) {
        while (m_rowsLayout->count() > 0)
            delete m_rowsLayout->takeAt(0);
        for (const QUuid &id : order)
            m_rowsLayout->addWidget(m_rows.value(id));
        m_order = order;
    }
    m_noYears->setVisible(timelines.isEmpty());
}
