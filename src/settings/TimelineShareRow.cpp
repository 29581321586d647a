/*
 * Shows one year's sharing state as a row and passes its actions to the SharingController. The
 * controller reports results through signals that every row receives, and each row keeps only
 * those whose timeline id matches its own. The row holds its own view state: whether a check is
 * running, shared or unknown status, the code or row-id text, and whether the code is shown. Every
 * change goes through refresh, which restyles the row, fills its labels and shows at most one
 * trailing control. Showing the row starts a status check, and a counter lets only the newest
 * check apply its answer.
 */
#include "TimelineShareRow.h"

#include "LocalizationManager.h"
#include "SettingsSection.h"
#include "SharingController.h"
#include "Spinner.h"
#include "UuidText.h"

#include <QClipboard>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace SettingsSection;

namespace {

// The pixmap is 16x16 device pixels at ratio 2, which is 8x8 logical pixels to match the fixed 8x8
// dot label; the ellipse fills that logical area.
QPixmap dot(const QColor &color)
{
    QPixmap pixmap(16, 16);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

// A share code has 8 characters; a row id's text has 36.
constexpr int longestShareCode = 8;

} // namespace

TimelineShareRow::TimelineShareRow(const FileTimeline &timeline, SharingController *controller, bool isHighlighted,
                                   QWidget *parent)
    : QFrame(parent), m_timeline(timeline), m_controller(controller), m_isHighlighted(isHighlighted)
{
    setObjectName(QStringLiteral("shareRow"));
    // The row stands off the section a little: black at 5 %, soft, one point down.
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 13));
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 1);
    setGraphicsEffect(shadow);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);

    auto *left = new QVBoxLayout;
    left->setSpacing(4);
    auto *first = new QHBoxLayout;
    first->setSpacing(6);
    m_name = label(this, 13);
    m_name->setObjectName(QStringLiteral("nameLabel"));
    setColor(m_name, "black");
    // This spinner stands where the dot is while the share status is being checked; refresh shows
    // one or the other.
    m_statusSpinner = new Spinner(10, this);
    m_statusSpinner->setColor(Qt::gray);
    m_dot = new QLabel(this);
    m_dot->setFixedSize(8, 8);
    first->addWidget(m_name);
    first->addWidget(m_statusSpinner);
    first->addWidget(m_dot);
    first->addStretch(1);
    auto *second = new QHBoxLayout;
    second->setSpacing(4);
    m_yearLabel = label(this, 11);
    m_yearLabel->setObjectName(QStringLiteral("yearLabel"));
    setColor(m_yearLabel, "gray");
    m_bullet = label(this, 11);
    m_bullet->setText(QStringLiteral("•"));
    setColor(m_bullet, "gray");
    m_stateLabel = label(this, 11);
    m_stateLabel->setObjectName(QStringLiteral("stateLabel"));
    second->addWidget(m_yearLabel);
    second->addWidget(m_bullet);
    second->addWidget(m_stateLabel);
    second->addStretch(1);
    left->addLayout(first);
    left->addLayout(second);
    m_failureLabel = label(this, 11);
    m_failureLabel->setObjectName(QStringLiteral("failureLabel"));
    m_failureLabel->setWordWrap(true);
    setColor(m_failureLabel, "red");
    left->addWidget(m_failureLabel);
    layout->addLayout(left, 1);

    m_loadingSpinner = new Spinner(18, this);
    m_codeLabel = label(this, 11);
    m_codeLabel->setObjectName(QStringLiteral("codeLabel"));
    setColor(m_codeLabel, "black");
    // The code can be selected with the mouse, as well as copied with the button.
    m_codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_copy = button(this, QStringLiteral("doc.on.doc"));
    m_copy->setObjectName(QStringLiteral("copyButton"));
    m_showCode = button(this, QStringLiteral("key.fill"));
    m_showCode->setObjectName(QStringLiteral("showCodeButton"));
    m_makeShared = button(this, QStringLiteral("icloud.and.arrow.up"));
    m_makeShared->setObjectName(QStringLiteral("makeSharedButton"));
    layout->addWidget(m_loadingSpinner);
    layout->addWidget(m_codeLabel);
    layout->addWidget(m_copy);
    layout->addWidget(m_showCode);
    layout->addWidget(m_makeShared);
    connect(m_copy, &QPushButton::clicked, this, &TimelineShareRow::copyShareCode);
    connect(m_showCode, &QPushButton::clicked, this, &TimelineShareRow::showShareCode);
    connect(m_makeShared, &QPushButton::clicked, this, &TimelineShareRow::makeTimelineShared);
    // Make Shared and Show Code run in the controller: a row made while one runs
    // (the window opened again) shows it running and takes its outcome.
    connect(m_controller, &SharingController::workInFlightChanged, this, &TimelineShareRow::refresh);
    // Both result signals carry a timeline id, and the handlers drop results that belong to other
    // rows.
    connect(m_controller, &SharingController::makeSharedFinished, this, &TimelineShareRow::applyMakeSharedResult);
    connect(m_controller, &SharingController::shareCodeGenerated, this, &TimelineShareRow::applyGeneratedCode);

    LocalizationManager::bindTexts(this, [this] { applyTexts(); });
}

// The row keeps its flags and codes and starts no new check; only the labels change.
void TimelineShareRow::setTimeline(const FileTimeline &timeline)
{
    m_timeline = timeline;
    refresh();
}

void TimelineShareRow::setHighlighted(bool highlighted)
{
    // An unchanged flag returns early, which skips restyling.
    if (m_isHighlighted == highlighted)
        return;
    m_isHighlighted = highlighted;
    refresh();
}

void TimelineShareRow::applyTexts()
{
    LocalizationManager *texts = LocalizationManager::shared();
    setButtonText(m_showCode, texts->localizedString(TranslationKey::showCode));
    setButtonText(m_makeShared, texts->localizedString(TranslationKey::makeShared));
    m_copy->setAccessibleName(texts->localizedString(TranslationKey::copyShareCode));
    m_copy->setToolTip(texts->localizedString(TranslationKey::copyShareCode));
    refresh();
}

void TimelineShareRow::refresh()
{
    // The plain style keeps a transparent 2 px border, so highlighting the row changes only
    // colours and not the content's position.
    setStyleSheet(m_isHighlighted ? QStringLiteral(
                      "#shareRow { background: rgba(0, 122, 255, 26); border: 2px solid rgb(0, 122, 255);"
                      " border-radius: 8px; }")
                                  : QStringLiteral("#shareRow { background: white; border: 2px solid transparent;"
                                                   " border-radius: 8px; }"));
    LocalizationManager *texts = LocalizationManager::shared();
    m_name->setText(m_timeline.name);
    m_yearLabel->setText(QString::number(m_timeline.year));
    m_statusSpinner->setVisible(m_isCheckingStatus);
    m_dot->setVisible(!m_isCheckingStatus);
    // A shared year gets a dark green dot; any other year gets gray at 40 % alpha.
    QColor dotColor = m_isShared ? QColor(Qt::darkGreen) : QColor(Qt::gray);
    if (!m_isShared)
        dotColor.setAlphaF(0.4);
    m_dot->setPixmap(dot(dotColor));
    m_bullet->setVisible(!m_isCheckingStatus);
    m_stateLabel->setVisible(!m_isCheckingStatus);
    // Unknown status wins over shared, so a failed first lookup never reads as shared or local.
    m_stateLabel->setText(texts->localizedString(m_isStatusUnknown ? TranslationKey::shareStatusUnknown
                                                     : m_isShared      ? TranslationKey::shared
                                                                       : TranslationKey::localOnly));
    // Green is used only when the year is shared and its status is known.
    setColor(m_stateLabel, m_isShared && !m_isStatusUnknown ? "darkgreen" : "gray");
    m_failureLabel->setText(failureMessage());
    m_failureLabel->setVisible(m_makeSharedFailed);

    // The trailing control: the first case that applies.
    enum class Trailing { None, Spinner, Code, ShowCode, MakeShared };
    // A year whose state could not be learned offers nothing: Make Shared could
    // make a new code for a year that others already joined.
    const Trailing trailing = m_isCheckingStatus ? Trailing::None
        : isLoading()                            ? Trailing::Spinner
        : m_isStatusUnknown                      ? Trailing::None
        : m_isShared && m_showingCode            ? Trailing::Code
        : m_isShared                             ? Trailing::ShowCode
                                                 : Trailing::MakeShared;
    // Each control below is shown only for its own case, so at most one of them is visible.
    m_loadingSpinner->setVisible(trailing == Trailing::Spinner);
    // The code text is set even while hidden, so the label is ready when Show Code switches it on.
    m_codeLabel->setText(m_timelineId);
    m_codeLabel->setVisible(trailing == Trailing::Code);
    m_copy->setVisible(trailing == Trailing::Code);
    m_showCode->setVisible(trailing == Trailing::ShowCode);
    // Show Code stays disabled while the controller makes a code for this year, so further presses
    // wait. The refresh on workInFlightChanged enables it again.
    m_showCode->setEnabled(!m_controller->isGeneratingShareCode(m_timeline.id));
    m_makeShared->setVisible(trailing == Trailing::MakeShared);
}

void TimelineShareRow::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a window; only shows
    // made by the application start a new check.
    if (!event->spontaneous())
        checkShareStatus();
}

void TimelineShareRow::checkShareStatus()
{
    m_isCheckingStatus = true;
    refresh();
    // Only the latest check applies its answer, and none that started before a
    // successful Make Shared.
    const quint64 check = ++m_statusCheck;
    // If the row is destroyed before the answer comes, the pointer becomes null and the callback
    // does nothing.
    QPointer<TimelineShareRow> self(this);
    m_controller->checkShareStatus(m_timeline, [self, check](SharingController::ShareStatus status) {
        // A newer check, or a successful Make Shared, has raised m_statusCheck, so a stale answer
        // is dropped.
        if (!self || self->m_statusCheck != check)
            return;
        if (status.succeeded) {
            self->m_isShared = status.row.has_value();
            if (status.row)
                self->m_timelineId = status.row->shareCode.value_or(uuidText(status.row->id));
            self->m_isStatusKnown = true;
            self->m_isStatusUnknown = false;
        } else if (!self->m_isStatusKnown) {
            // A failed lookup is no answer: the row says it does not know,
            // rather than calling a shared year local. (The controller logs it.)
            self->m_isStatusUnknown = true;
        }
        // The flag clears on every answer, including a failure after a known status, which keeps
        // the earlier state.
        self->m_isCheckingStatus = false;
        self->refresh();
    });
}

void TimelineShareRow::makeTimelineShared()
{
    // A press while Make Shared is already running for this year is ignored.
    if (isLoading())
        return;
    // Any earlier failure message is cleared before the new attempt.
    m_makeSharedFailed = false;
    m_controller->makeTimelineShared(m_timeline);
    refresh();
}

void TimelineShareRow::applyMakeSharedResult(const QUuid &timelineId, const std::optional<QString> &code)
{
    if (timelineId != m_timeline.id)
        return;
    if (code) {
        // Raising the counter voids any check still pending, since its answer may predate the
        // sharing.
        ++m_statusCheck;
        m_isCheckingStatus = false;
        m_isStatusKnown = true;
        m_isStatusUnknown = false;
        m_timelineId = *code;
        m_isShared = true;
        // A successful Make Shared shows the new code at once.
        m_showingCode = true;
        m_makeSharedFailed = false;
    } else {
        // On failure only the message is set; the shared state stays as it was.
        m_makeSharedFailed = true;
    }
    refresh();
}

void TimelineShareRow::showShareCode()
{
    // Text of 8 characters or fewer is taken as a share code and shown at once. A 36-character id
    // text goes on to ask the controller for a code.
    if (m_timelineId.size() <= longestShareCode) {
        m_showingCode = true;
        refresh();
        return;
    }
    // A shared row without a code: one is made now. Further presses, also from
    // a window opened meanwhile, wait for it.
    m_controller->generateShareCode(m_timeline);
    // refresh reads isGeneratingShareCode and disables Show Code while the request runs.
    refresh();
}

void TimelineShareRow::applyGeneratedCode(const QUuid &timelineId, const std::optional<QString> &code)
{
    if (timelineId != m_timeline.id)
        return;
    // Without a code the old text stays, and refresh still runs so the button's enabled state
    // follows the controller.
    if (code) {
        m_timelineId = *code;
        m_showingCode = true;
    }
    refresh();
}

void TimelineShareRow::copyShareCode()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_timelineId);
}

QString TimelineShareRow::failureMessage() const
{
    // The message is empty unless the last Make Shared failed, and refresh hides the label in that
    // case.
    return m_makeSharedFailed ? LocalizationManager::shared()->localizedString(TranslationKey::makeSharedFailed)
                              : QString();
}

bool TimelineShareRow::isLoading() const
{
    // The state is read from the controller, so a row created later still shows work that an
    // earlier row started for the same year.
    return m_controller->isMakingShared(m_timeline.id);
}
