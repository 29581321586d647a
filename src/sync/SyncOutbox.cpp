#include "SyncOutbox.h"

#include "Log.h"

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

// Far more than a store's cards could ever need (100,000 changes take about
// 20 MB): a larger file is not read.
constexpr qint64 maxFileSize = 64 * 1024 * 1024;

void log(const QString &text)
{
    plenwickLog(QStringLiteral("[FSDM] ") + text);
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

// The changes as the file keeps them.
QByteArray encode(const QList<SyncOutbox::Entry> &entries)
{
    QJsonArray changes;
    for (const SyncOutbox::Entry &entry : entries) {
        QJsonObject object{{QStringLiteral("kind"), kindName(entry.kind)},
                           {QStringLiteral("timeline_id"), idText(entry.timelineId)}};
        if (entry.kind == SyncOutbox::Kind::yearChange)
            object.insert(QStringLiteral("year"), entry.year);
        else
            object.insert(QStringLiteral("card_id"), idText(entry.cardId));
        if (!entry.fileName.isEmpty())
            object.insert(QStringLiteral("file"), entry.fileName);
        if (!entry.account.isNull())
            object.insert(QStringLiteral("account"), idText(entry.account));
        changes.append(object);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("changes"), changes}})
        .toJson(QJsonDocument::Compact);
}

// The name QSaveFile gives its temporary file beside `fileName`: the name, a
// dot and six letters (or digits).
bool isTemporaryName(const QString &name, const QString &fileName)
{
    constexpr qsizetype randomPart = 6;
    if (name.size() != fileName.size() + 1 + randomPart || !name.startsWith(fileName)
        || name.at(fileName.size()) != QLatin1Char('.'))
        return false;
    for (qsizetype i = fileName.size() + 1; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return false;
    }
    return true;
}

} // namespace

// Makes and writes the newest content, one write at a time, on a thread of its own.
struct SyncOutbox::Writer
{
    QString path;
    QThreadPool pool;
    QMutex mutex;
    std::optional<QList<Entry>> pending; // guarded by mutex
    bool scheduled = false;              // guarded by mutex

    static void writeNow(const QString &path, const QByteArray &bytes)
    {
        const QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath())) {
            log(QStringLiteral("Error saving pending sync changes: the folder %1 cannot be made")
                    .arg(info.absolutePath()));
            return;
        }
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            log(QStringLiteral("Error saving pending sync changes: ") + file.errorString());
    }

    void run()
    {
        while (true) {
            QList<Entry> entries;
            {
                QMutexLocker lock(&mutex);
                if (!pending) {
                    scheduled = false;
                    return;
                }
                entries = std::move(*pending);
                pending.reset();
            }
            writeNow(path, encode(entries));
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
    removeLeftoverTemporaryFiles();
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
    if (!m_writer)
        return;
    writeNow();
    m_writer->pool.waitForDone();
}

// A write cut short (the process ended during it) leaves its temporary file
// beside the outbox, where nothing would ever remove it. Only regular files of
// that name are removed.
void SyncOutbox::removeLeftoverTemporaryFiles()
{
    const QFileInfo outbox(m_path);
    const QString fileName = outbox.fileName();
    const QFileInfoList items =
        QDir(outbox.absolutePath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &item : items) {
        if (isTemporaryName(item.fileName(), fileName) && item.isFile() && !item.isSymLink())
            QFile::remove(item.absoluteFilePath());
    }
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
    const QJsonArray changes = document.object().value(QStringLiteral("changes")).toArray();
    document = QJsonDocument();
    for (const QJsonValue &value : changes) {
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
        if (entry.kind == Kind::yearChange) {
            entry.year = year.toInt();
            entry.cardId = QUuid();
        }
        const QString fileName = object.value(QStringLiteral("file")).toString();
        if (entry.kind == Kind::upload && isCardFileName(fileName))
            entry.fileName = fileName;
        // Files written before changes had an owner: made while signed out.
        entry.account = QUuid::fromString(object.value(QStringLiteral("account")).toString());
        record(std::move(entry));
    }
    if (skipped > 0)
        log(QStringLiteral("Error reading pending sync changes: %1 of them could not be read").arg(skipped));
}

void SyncOutbox::save()
{
    if (!m_writer || m_dirty)
        return;
    m_dirty = true;
    QMetaObject::invokeMethod(
        &m_context, [this] { writeNow(); }, Qt::QueuedConnection);
}

void SyncOutbox::writeNow()
{
    if (!m_dirty)
        return;
    m_dirty = false;
    QList<Entry> snapshot = entries();
    QMutexLocker lock(&m_writer->mutex);
    m_writer->pending = std::move(snapshot);
    if (m_writer->scheduled)
        return;
    m_writer->scheduled = true;
    m_writer->pool.start([writer = m_writer] { writer->run(); });
}

SyncOutbox::Subject SyncOutbox::subjectOf(const Entry &entry)
{
    const bool isYear = entry.kind == Kind::yearChange;
    return {entry.timelineId, isYear ? QUuid() : entry.cardId, isYear};
}

void SyncOutbox::erase(std::list<Entry>::iterator it)
{
    if (it->kind == Kind::upload)
        --m_uploads;
    m_bySubject.remove(subjectOf(*it));
    m_entries.erase(it);
}

void SyncOutbox::record(Entry entry)
{
    const Subject subject = subjectOf(entry);
    if (const auto found = m_bySubject.constFind(subject); found != m_bySubject.cend()) {
        // Several accounts (or none) had a hand in it: the next one that can send it does.
        if ((*found)->account != entry.account)
            entry.account = QUuid();
        erase(*found);
    }
    entry.serial = m_nextSerial++;
    if (entry.kind == Kind::upload)
        ++m_uploads;
    m_entries.push_back(std::move(entry));
    m_bySubject.insert(subject, std::prev(m_entries.end()));
}

void SyncOutbox::recordUpload(const QUuid &timelineId, const QUuid &cardId, const QString &fileName,
                              const QUuid &account)
{
    record({.kind = Kind::upload,
            .timelineId = timelineId,
            .cardId = cardId,
            .fileName = isCardFileName(fileName) ? fileName : QString(),
            .year = 0,
            .account = account});
    save();
}

void SyncOutbox::recordDeletion(const QUuid &timelineId, const QUuid &cardId, const QUuid &account)
{
    record({.kind = Kind::deletion,
            .timelineId = timelineId,
            .cardId = cardId,
            .fileName = {},
            .year = 0,
            .account = account});
    save();
}

void SyncOutbox::recordYearChange(const QUuid &timelineId, int year, const QUuid &account)
{
    record({.kind = Kind::yearChange,
            .timelineId = timelineId,
            .cardId = {},
            .fileName = {},
            .year = year,
            .account = account});
    save();
}

bool SyncOutbox::isCurrent(const Entry &entry) const
{
    const auto found = m_bySubject.constFind(subjectOf(entry));
    return found != m_bySubject.cend() && (*found)->serial == entry.serial;
}

void SyncOutbox::remove(const Entry &entry)
{
    const auto found = m_bySubject.constFind(subjectOf(entry));
    if (found == m_bySubject.cend() || (*found)->serial != entry.serial)
        return;
    erase(*found);
    save();
}

QList<SyncOutbox::Entry> SyncOutbox::entries() const
{
    QList<Entry> list;
    list.reserve(qsizetype(m_entries.size()));
    for (const Entry &entry : m_entries)
        list.append(entry);
    return list;
}

bool SyncOutbox::hasDeletion(const QUuid &timelineId, const QUuid &cardId) const
{
    const auto found = m_bySubject.constFind(Subject{timelineId, cardId, false});
    return found != m_bySubject.cend() && (*found)->kind == Kind::deletion;
}
