/*
 * Builds the cloud-sync settings block: a header, a wrapped note, a last-synced line and a Sync
 * Now button whose click is only re-emitted as syncNowPressed. refresh runs after texts are
 * applied and whenever the store's last sync time or the controller's syncing flag changes. While
 * a sync runs, refresh blanks and disables the button and shows an overlay holding a spinner and a
 * label. The event filter keeps that overlay centred on the button as the button moves or resizes.
 */
#include "SyncSection.h"

#include "FileSystemDataManager.h"
#include "LocalizationManager.h"
#include "RelativeTimeText.h"
#include "SettingsSection.h"
#include "SharingController.h"
#include "Spinner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

using namespace SettingsSection;

SyncSection::SyncSection(FileSystemDataManager *store, SharingController *controller, QWidget *parent)
    : QWidget(parent), m_store(store), m_controller(controller)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_title = addHeader(layout, this, QStringLiteral("icloud.and.arrow.down"));
    m_automatic = label(this, 11, 400, Tone::Secondary);
    m_automatic->setWordWrap(true);
    m_automatic->setContentsMargins(0, 0, 0, 4);
    layout->addWidget(m_automatic);
    m_lastSynced = label(this, 11, 400, Tone::Secondary);
    m_lastSynced->setObjectName(QStringLiteral("lastSyncedLabel"));
    m_lastSynced->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(m_lastSynced);
    m_syncNow = button(this);
    m_syncNow->setObjectName(QStringLiteral("syncNowButton"));
    layout->addWidget(m_syncNow, 0, Qt::AlignLeft);
    connect(m_syncNow, &QPushButton::clicked, this, &SyncSection::syncNowPressed);

    // Laid over the button, centred on it, while a synchronisation runs.
    m_overlay = new QWidget(this);
    m_overlay->setObjectName(QStringLiteral("progressOverlay"));
    m_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *overlay = new QHBoxLayout(m_overlay);
    overlay->setContentsMargins(0, 0, 0, 0);
    overlay->setSpacing(6);
    overlay->addWidget(new Spinner(13, m_overlay));
    m_syncingLabel = label(m_overlay, 12);
    overlay->addWidget(m_syncingLabel);
    // The overlay and the button are both children of this widget, so the layout can move the
    // button without carrying the overlay along; this filter lets placeOverlay follow it.
    m_syncNow->installEventFilter(this);

    connect(m_store, &FileSystemDataManager::lastSyncTimeChanged, this, &SyncSection::refresh);
    connect(m_controller, &SharingController::isSyncingChanged, this, &SyncSection::refresh);
    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

QString SyncSection::lastSyncedText() const
{
    LocalizationManager *texts = LocalizationManager::shared();
    const QDateTime last = m_store->lastSyncTime();
    // An invalid time means no sync is recorded yet, and that case gets its own message instead of
    // a relative time.
    if (!last.isValid())
        return texts->localizedString(TranslationKey::syncOnStartup);
    return texts->localizedString(TranslationKey::lastSynced,
                                  RelativeTimeText::format(last, m_store->calendar().now()));
}

void SyncSection::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    m_title->setText(texts->localizedString(TranslationKey::syncFromCloud));
    m_automatic->setText(texts->localizedString(TranslationKey::automaticSyncEnabled));
    setButtonText(m_syncNow, texts->localizedString(TranslationKey::syncNow));
    m_syncingLabel->setText(texts->localizedString(TranslationKey::syncing));
    refresh();
}

void SyncSection::refresh()
{
    m_lastSynced->setText(lastSyncedText());
    const bool syncing = m_controller->isSyncing();
    // The spinner and its text stand in for the title while a synchronisation runs.
    setButtonText(m_syncNow, LocalizationManager::shared()->localizedString(TranslationKey::syncNow));
    m_overlay->adjustSize();
    // The button is kept at least as wide as the overlay plus 16 px, so emptying its text never
    // shrinks it under the spinner. For example, a 70 px title and a 90 px overlay give a 106 px
    // minimum.
    m_syncNow->setMinimumWidth(std::max(m_syncNow->sizeHint().width(), m_overlay->sizeHint().width() + 16));
    if (syncing)
        m_syncNow->setText(QString());
    m_syncNow->setEnabled(!syncing);
    m_overlay->setVisible(syncing);
    if (syncing) {
        // Keeps the overlay above the button in its parent's stacking order.
        m_overlay->raise();
        placeOverlay();
    }
}

void SyncSection::placeOverlay()
{
    m_overlay->adjustSize();
    const QRect button = m_syncNow->geometry();
    // Both widgets share a parent, so the button's geometry is already in the overlay's
    // coordinates. With a 100x30 button at (0,50), QRect::center gives (49,64), and a 60x14
    // overlay then lands at (19,57).
    m_overlay->move(button.center().x() - m_overlay->width() / 2, button.center().y() - m_overlay->height() / 2);
}

bool SyncSection::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_syncNow && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeOverlay();
    // The event is never consumed here; the button still gets its move and resize.
    return QWidget::eventFilter(watched, event);
}
