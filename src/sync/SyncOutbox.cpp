#include "SyncOutbox.h"

#include "SyncLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>

namespace {

// Far more than a store's cards could ever need: a larger file is not read.
constexpr qint64 maxFileSize = 16 * 1024 * 1024;

void log(const QString &text)
{
    qCInfo(lcSync).noquote() << QStringLiteral("[FSDM] ") + text;
}

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString kindName(SyncOutbox::Kind kind)
{
    switch (kind) {
    case SyncOutbox::Kind::upload:
        return QStringLiteral("upload");
    case SyncOutbox::Kind::deletion:
        return QStringLiteral("deletion");
    case SyncOutbox::Kind::yearChange:
        return QStringLiteral("year_change");
    }
    return {};
}

std::optional<SyncOutbox::Kind> kindFromName(const QString &name)
{
    for (SyncOutbox::Kind kind : {SyncOutbox::Kind::upload, SyncOutbox::Kind::deletion, SyncOutbox::Kind::yearChange}) {
        if (kindName(kind) == name)
            return kind;
    }
    return std::nullopt;
}

// A card file's own name, nothing that could lead elsewhere.
bool isCardFileName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 64 && !name.startsWith(QLatin1Char('.'))
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0))
        && name.endsWith(QLatin1String(".week"));
}

bool sameSubject(const SyncOutbox::Entry &a, const SyncOutbox::Entry &b)
{
    const bool aCard = a.kind != SyncOutbox::Kind::yearChange;
    const bool bCard = b.kind != SyncOutbox::Kind::yearChange;
    if (aCard != bCard || a.timelineId != b.timelineId)
        return false;
    return !aCard || a.cardId == b.cardId;
}

} // namespace

// Writes the newest content, one write at a time, on a thread of its own.
struct SyncOutbox::Writer
{
    QString path;
    QThreadPool pool;
    QMutex mutex;
    std::optional<QByteArray> pending; // guarded by mutex
    bool scheduled = false;            // guarded by mutex

    static void writeNow(const QString &path, const QByteArray &bytes)
    {
        const QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath())) {
            log(QStringLiteral("Error saving pending sync changes: the folder %1 cannot be made").arg(info.absolutePath()));
            return;
        }
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            log(QStringLiteral("Error saving pending sync changes: ") + file.errorString());
    }

    void run()
    {
        while (true) {
            QByteArray bytes;
            {
                QMutexLocker lock(&mutex);
                if (!pending) {
                    scheduled = false;
                    return;
                }
                bytes = std::move(*pending);
                pending.reset();
            }
            writeNow(path, bytes);
        }
    }
};

SyncOutbox::SyncOutbox(QString path) : m_path(std::move(path))
{
    if (m_path.isEmpty())
        return;
    m_writer = std::make_shared<Writer>();
    m_writer->path = m_path;
    m_writer->pool.setMaxThreadCount(1);
    m_writer->pool.setObjectName(QStringLiteral("Sync outbox"));
    load();
}

SyncOutbox::~SyncOutbox()
{
    waitForWrites();
}

QString SyncOutbox::defaultPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/sync-outbox.json");
}

void SyncOutbox::waitForWrites()
{
    if (m_writer)
        m_writer->pool.waitForDone();
}

void SyncOutbox::load()
{
    QFile file(m_path);
    if (!file.exists())
        return;
    QString problem;
    QJsonDocument document;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else if (file.size() > maxFileSize) {
        problem = QStringLiteral("the file is too large");
    } else {
        QJsonParseError error;
        document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()
            || !document.object().value(QStringLiteral("changes")).isArray())
            problem = QStringLiteral("the file is not a list of changes");
    }
    file.close();
    if (!problem.isEmpty()) {
        // Kept beside it for a look, never read again; the outbox starts empty.
        const QString aside = m_path + QStringLiteral(".damaged");
        QFile::remove(aside);
        QFile::rename(m_path, aside);
        log(QStringLiteral("Error reading pending sync changes: %1; the file was set aside").arg(problem));
        return;
    }
    int skipped = 0;
    for (const QJsonValue &value : document.object().value(QStringLiteral("changes")).toArray()) {
        const QJsonObject object = value.toObject();
        const std::optional<Kind> kind = kindFromName(object.value(QStringLiteral("kind")).toString());
        Entry entry;
        entry.timelineId = QUuid::fromString(object.value(QStringLiteral("timeline_id")).toString());
        entry.cardId = QUuid::fromString(object.value(QStringLiteral("card_id")).toString());
        const QJsonValue year = object.value(QStringLiteral("year"));
        const bool valid = kind && !entry.timelineId.isNull()
            && (*kind == Kind::yearChange ? year.isDouble() && year.toInt() >= 1 && year.toInt() <= 9999
                                          : !entry.cardId.isNull());
        if (!valid) {
            ++skipped;
            continue;
        }
        entry.kind = *kind;
        if (entry.kind == Kind::yearChange)
            entry.year = year.toInt();
        const QString fileName = object.value(QStringLiteral("file")).toString();
        if (entry.kind == Kind::upload && isCardFileName(fileName))
            entry.fileName = fileName;
        record(entry);
    }
    if (skipped > 0)
        log(QStringLiteral("Error reading pending sync changes: %1 of them could not be read").arg(skipped));
}

void SyncOutbox::save()
{
    if (!m_writer)
        return;
    QJsonArray changes;
    for (const Entry &entry : std::as_const(m_entries)) {
        QJsonObject object{{QStringLiteral("kind"), kindName(entry.kind)},
                           {QStringLiteral("timeline_id"), idText(entry.timelineId)}};
        if (entry.kind == Kind::yearChange)
            object.insert(QStringLiteral("year"), entry.year);
        else
            object.insert(QStringLiteral("card_id"), idText(entry.cardId));
        if (!entry.fileName.isEmpty())
            object.insert(QStringLiteral("file"), entry.fileName);
        changes.append(object);
    }
    QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("changes"), changes}}).toJson();
    QMutexLocker lock(&m_writer->mutex);
    m_writer->pending = std::move(bytes);
    if (m_writer->scheduled)
        return;
    m_writer->scheduled = true;
    m_writer->pool.start([writer = m_writer] { writer->run(); });
}

void SyncOutbox::record(Entry entry)
{
    m_entries.removeIf([&](const Entry &other) { return sameSubject(entry, other); });
    entry.serial = m_nextSerial++;
    m_entries.append(std::move(entry));
}

void SyncOutbox::recordUpload(const QUuid &timelineId, const QUuid &cardId, const QString &fileName)
{
    record({.kind = Kind::upload,
            .timelineId = timelineId,
            .cardId = cardId,
            .fileName = isCardFileName(fileName) ? fileName : QString()});
    save();
}

void SyncOutbox::recordDeletion(const QUuid &timelineId, const QUuid &cardId)
{
    record({.kind = Kind::deletion, .timelineId = timelineId, .cardId = cardId});
    save();
}

void SyncOutbox::recordYearChange(const QUuid &timelineId, int year)
{
    record({.kind = Kind::yearChange, .timelineId = timelineId, .year = year});
    save();
}

bool SyncOutbox::isCurrent(const Entry &entry) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(),
                       [&](const Entry &other) { return other.serial == entry.serial; });
}

void SyncOutbox::remove(const Entry &entry)
{
    if (m_entries.removeIf([&](const Entry &other) { return other.serial == entry.serial; }) > 0)
        save();
}

int SyncOutbox::uploadCount() const
{
    return int(std::count_if(m_entries.cbegin(), m_entries.cend(),
                             [](const Entry &entry) { return entry.kind == Kind::upload; }));
}

bool SyncOutbox::hasDeletion(const QUuid &timelineId, const QUuid &cardId) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(), [&](const Entry &entry) {
        return entry.kind == Kind::deletion && entry.timelineId == timelineId && entry.cardId == cardId;
    });
}
