/*
 * Keeps the pending changes in an ordered list, oldest first, holding at most one change per
 * subject; m_bySubject finds that change from its subject. It also keeps, for each year, the
 * accounts that have found it shared. Each change bumps a version under m_lock. save() queues a
 * write on a one-thread pool, and writeNow compares versions so that only the newest content is
 * written, always through QSaveFile. recordNow and undo also write on the caller's thread before
 * they return. At construction it removes leftover temporary files and loads both files; an outbox
 * file that cannot be read is moved aside and the outbox starts empty.
 */
#include "SyncOutbox.h"

#include "SyncText.h"
#include "UuidText.h"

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
#include <cmath>
#include <cstring>
#include <simdjson.h>

using SyncText::warn;

namespace {

namespace od = simdjson::ondemand;
// simdjson reads this many bytes past the document's end; load allocates them and zeroes them.
constexpr qsizetype kPadding = qsizetype(simdjson::SIMDJSON_PADDING);

// Far more than a store's cards could ever need (100,000 changes take about
// 20 MB): a larger file is not read.
constexpr qint64 maxFileSize = 64 * 1024 * 1024;

// These are the names written in the file's "kind" field, and kindFromName reads them back. A
// value outside the enum gives an empty name.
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

// Any name that is not one of the three gives nothing, and readChanges then skips that change.
std::optional<SyncOutbox::Kind> kindFromName(std::string_view name)
{
    for (SyncOutbox::Kind kind : {SyncOutbox::Kind::upload, SyncOutbox::Kind::deletion, SyncOutbox::Kind::yearChange}) {
        if (kindName(kind) == QLatin1StringView(name.data(), qsizetype(name.size())))
            return kind;
    }
    return std::nullopt;
}

// A card file's own name, nothing that could lead elsewhere.
bool isCardFileName(const QString &name)
{
    // For example, "0012.week" passes. "../a.week" fails on the '/', ".week" fails on the leading
    // dot, and a name longer than 64 characters fails on its length. A name that fails is cleared,
    // so the change keeps no file name.
    return !name.isEmpty() && name.size() <= 64 && !name.startsWith(QLatin1Char('.'))
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0))
        && name.endsWith(QLatin1String(".week"));
}

// The changes as the file keeps them.
QByteArray encode(const QList<SyncOutbox::Entry> &entries)
{
    // The keys written here are the ones readChanges looks for. Year changes carry "year" and
    // other changes carry "card_id". "file" and "account" are left out when empty or null.
    QJsonArray changes;
    for (const SyncOutbox::Entry &entry : entries) {
        QJsonObject object{{QStringLiteral("kind"), kindName(entry.kind)},
                           {QStringLiteral("timeline_id"), uuidText(entry.timelineId)}};
        if (entry.kind == SyncOutbox::Kind::yearChange)
            object.insert(QStringLiteral("year"), entry.year);
        else
            object.insert(QStringLiteral("card_id"), uuidText(entry.cardId));
        if (!entry.fileName.isEmpty())
            object.insert(QStringLiteral("file"), entry.fileName);
        if (!entry.account.isNull())
            object.insert(QStringLiteral("account"), uuidText(entry.account));
        changes.append(object);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("changes"), changes}})
        .toJson(QJsonDocument::Compact);
}

// The name QSaveFile gives its temporary file beside `fileName`: the name, a
// dot and six letters (or digits).
bool isTemporaryName(const QString &name, const QString &fileName)
{
    // For example, for "sync-outbox.json" (16 characters) a name matches only if it has 23
    // characters, such as "sync-outbox.json.a1B2c3".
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

// Writes the newest content, one write at a time, on a thread of its own (and
// on the thread of recordNow, for that record).
struct SyncOutbox::Writer
{
    QString path;
    QString sharedYearsPath;
    QThreadPool pool;
    // It is held for the whole of a write, so writes from the pool and from recordNow or undo
    // never interleave.
    QMutex writing;             // one write at a time, the newest content last
    // writeNow returns without writing when the current version equals this one.
    quint64 written = 0;        // guarded by writing: the version on disk
    // This does the same job as written, for the file of years found shared.
    quint64 sharedYearsWritten = 0;

    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failed write
    // leaves the previous file whole. Failures are only logged.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        const QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath())) {
            warn(QStringLiteral("Error saving pending sync changes: the folder %1 cannot be made")
                     .arg(info.absolutePath()));
            return;
        }
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            warn(QStringLiteral("Error saving pending sync changes: ") + file.errorString());
    }
};

// With an empty path there is no writer and nothing is loaded or written, so the changes live in
// memory only.
SyncOutbox::SyncOutbox(QString path) : m_path(std::move(path))
{
    if (m_path.isEmpty())
        return;
    m_writer = std::make_shared<Writer>();
    m_writer->path = m_path;
    m_writer->sharedYearsPath = sharedYearsPath(m_path);
    // A single thread, so the writes queued by save() run one after another.
    m_writer->pool.setMaxThreadCount(1);
    m_writer->pool.setObjectName(QStringLiteral("Sync outbox"));
    // This runs before load, so the folder holds only the real files while they are read.
    removeLeftoverTemporaryFiles();
    // load and loadSharedYears fill fields that m_lock guards.
    QMutexLocker lock(&m_lock);
    load();
    loadSharedYears();
}

// Before the outbox goes, whatever has not reached disk is written.
SyncOutbox::~SyncOutbox()
{
    (void)waitForWrites();
}

// Empty when the platform has no writable app data folder; an outbox made with it then has no
// file.
QString SyncOutbox::defaultPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/sync-outbox.json");
}

// The file sits in the same folder as the outbox file, whatever that file is called.
QString SyncOutbox::sharedYearsPath(const QString &path)
{
    return QFileInfo(path).absolutePath() + QStringLiteral("/sync-shared-years.json");
}

// save() reaches the pool only through an event loop, so its write may not be queued yet. Starting
// a writeNow here makes sure the newest version is written (or found already on disk). The return
// is false when the deadline passes first, and a deadline already past counts as zero wait.
bool SyncOutbox::waitForWrites(QDeadlineTimer deadline)
{
    if (!m_writer)
        return true;
    m_writer->pool.start([this] { writeNow(); });
    return m_writer->pool.waitForDone(deadline.isForever() ? -1 : int(std::max<qint64>(deadline.remainingTime(), 0)));
}

// A write cut short (the process ended during it) leaves its temporary file
// beside the outbox, where nothing would ever remove it. Only regular files of
// that name are removed.
void SyncOutbox::removeLeftoverTemporaryFiles()
{
    const QFileInfo outbox(m_path);
    // Both files are written through QSaveFile, so either one's temporary file may be left behind.
    const QStringList fileNames{outbox.fileName(), QFileInfo(sharedYearsPath(m_path)).fileName()};
    const QFileInfoList items =
        QDir(outbox.absolutePath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &item : items) {
        for (const QString &fileName : fileNames) {
            if (isTemporaryName(item.fileName(), fileName))
                QFile::remove(item.absoluteFilePath());
        }
    }
}

void SyncOutbox::load()
{
    QFile file(m_path);
    // A missing file is an empty outbox, not an error.
    if (!file.exists())
        return;
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else if (file.size() > maxFileSize) {
        problem = QStringLiteral("the file is too large");
    } else {
        const qint64 size = file.size();
        QByteArray bytes(qsizetype(size) + kPadding, Qt::Uninitialized);
        // The buffer is allocated uninitialised, so the padding that simdjson may read is zeroed
        // here.
        std::memset(bytes.data() + size, 0, size_t(kPadding));
        if (file.read(bytes.data(), size) != size)
            problem = QStringLiteral("the file cannot be read");
        else if (!readChanges(bytes, qsizetype(size)))
            problem = QStringLiteral("the file is not a list of changes");
    }
    file.close();
    // readChanges may have recorded some changes before it failed, so all of it is cleared here.
    if (!problem.isEmpty()) {
        // Kept beside it for a look, never read again; the outbox starts empty.
        m_entries.clear();
        m_bySubject.clear();
        m_uploads = 0;
        const QString aside = m_path + QStringLiteral(".damaged");
        // QFile::rename does not replace an existing file, so an older .damaged copy is removed
        // first.
        QFile::remove(aside);
        QFile::rename(m_path, aside);
        warn(QStringLiteral("Error reading pending sync changes: %1; the file was set aside").arg(problem));
    }
}

// One pass over the file's bytes (followed by simdjson's padding) without a
// document of it: each change is recorded as it is read. False when the file
// is not a list of changes as a whole (what was recorded is then dropped by
// the caller); a change that cannot be read is skipped with a line.
bool SyncOutbox::readChanges(const QByteArray &bytes, qsizetype size)
{
    od::parser parser;
    od::document document;
    // The capacity passed is the buffer's size with its padding, while the length passed is the
    // file's size alone.
    if (parser.iterate(bytes.constData(), size_t(size), size_t(bytes.size())).get(document))
        return false;
    od::object root;
    if (document.get_object().get(root))
        return false;
    bool found = false;
    int skipped = 0;
    // Keys other than "changes", such as "version", are passed over.
    for (auto member : root) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key))
            return false;
        if (key != "changes")
            continue;
        od::array changes;
        if (field.value().get_array().get(changes))
            return false;
        found = true;
        for (auto item : changes) {
            od::value value;
            od::json_type type;
            if (std::move(item).get(value) || value.type().get(type))
                return false;
            // Elements that are not objects are counted as unreadable instead of ending the read.
            if (type != od::json_type::object) {
                ++skipped;
                continue; // left unread: the array goes past it
            }
            od::object object;
            if (value.get_object().get(object))
                return false;
            std::optional<Kind> kind;
            QUuid timelineId, cardId, account;
            QString fileName;
            std::optional<double> year;
            for (auto part : object) {
                od::field change;
                std::string_view name;
                od::json_type partType;
                if (std::move(part).get(change) || change.unescaped_key().get(name)
                    || change.value().type().get(partType))
                    return false;
                // A value of another type counts as absent, as an unknown key does.
                if (partType == od::json_type::number && name == "year") {
                    double number = 0;
                    if (change.value().get_double().get(number))
                        return false;
                    year = number;
                    continue;
                }
                if (partType != od::json_type::string)
                    continue;
                std::string_view text;
                if (change.value().get_string().get(text))
                    return false;
                // The ids are ASCII, so a Latin-1 view is enough for them. The file name is
                // decoded as UTF-8 below.
                const QLatin1StringView latin1(text.data(), qsizetype(text.size()));
                if (name == "kind")
                    kind = kindFromName(text);
                else if (name == "timeline_id")
                    timelineId = QUuid::fromString(latin1);
                else if (name == "card_id")
                    cardId = QUuid::fromString(latin1);
                else if (name == "file")
                    fileName = QString::fromUtf8(text.data(), qsizetype(text.size()));
                else if (name == "account")
                    account = QUuid::fromString(latin1);
            }
            // For example, 2025.0 is a valid year, while 2025.5 and 0 are not.
            const bool yearValid = year && *year >= 1 && *year <= 9999 && *year == std::trunc(*year);
            // A change needs a kind and a year id. A year change also needs a valid year, and any
            // other change needs a card id.
            if (!kind || timelineId.isNull() || (*kind == Kind::yearChange ? !yearValid : cardId.isNull())) {
                ++skipped;
                continue;
            }
            Entry entry;
            entry.kind = *kind;
            entry.timelineId = timelineId;
            if (entry.kind == Kind::yearChange)
                entry.year = int(*year);
            else
                entry.cardId = cardId;
            if (entry.kind == Kind::upload && isCardFileName(fileName))
                entry.fileName = fileName;
            // Files written before changes had an owner: made while signed out.
            entry.account = account;
            // A later change in the file with the same subject replaces an earlier one, just as it
            // would have when it was first recorded.
            record(std::move(entry));
        }
    }
    // Nothing may follow the object.
    const char *after = nullptr;
    if (!found || document.current_location().get(after) != simdjson::OUT_OF_BOUNDS)
        return false;
    if (skipped > 0)
        warn(QStringLiteral("Error reading pending sync changes: %1 of them could not be read").arg(skipped));
    return true;
}

// With m_lock held.
void SyncOutbox::save()
{
    // The version goes up even without a writer, so isCurrent and the versions stay consistent in
    // a memory-only outbox.
    ++m_version;
    // While a queued write is pending it will read the newest version when it runs, so one write
    // serves any number of changes made in between.
    if (!m_writer || m_dirty)
        return;
    m_dirty = true;
    // The write is posted to m_context's event loop, then moved to the pool. No file is written
    // while m_lock is held.
    QMetaObject::invokeMethod(
        &m_context, [this] { m_writer->pool.start([this] { writeNow(); }); }, Qt::QueuedConnection);
}

// Any thread: writes what the outbox holds now, unless it is on disk already.
void SyncOutbox::writeNow()
{
    // The writing mutex is taken before m_lock, the same order as in recordNow and undo, so they
    // cannot deadlock.
    QMutexLocker writing(&m_writer->writing);
    QList<Entry> entries;
    std::optional<QHash<QUuid, QSet<QUuid>>> seen;
    quint64 version = 0, seenVersion = 0;
    {
        QMutexLocker lock(&m_lock);
        // Clearing the flag lets any change after this snapshot queue a write of its own.
        m_dirty = false;
        version = m_version;
        // markSeenShared and forgetSeenShared also go through save(), so a change to the shared
        // years always moves m_version too.
        if (version == m_writer->written)
            return;
        entries = entriesLocked();
        seenVersion = m_seenVersion;
        if (seenVersion != m_writer->sharedYearsWritten)
            seen = m_seenShared;
    }
    // The disk is written outside m_lock, so recording new changes never waits on I/O.
    Writer::writeFile(m_path, encode(entries));
    m_writer->written = version;
    if (seen) {
        QJsonObject years;
        // The file holds a map from each year id to the list of its account ids.
        for (auto it = seen->cbegin(); it != seen->cend(); ++it) {
            QJsonArray accounts;
            for (const QUuid &account : it.value())
                accounts.append(uuidText(account));
            years.insert(uuidText(it.key()), accounts);
        }
        Writer::writeFile(m_writer->sharedYearsPath,
                          QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("years"), years}})
                              .toJson(QJsonDocument::Compact));
        m_writer->sharedYearsWritten = seenVersion;
    }
}

// Unlike the outbox, a file that cannot be read here is left in place, and nothing from it is
// known.
void SyncOutbox::loadSharedYears()
{
    QFile file(sharedYearsPath(m_path));
    if (!file.exists())
        return;
    QJsonParseError error{};
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) && file.size() <= maxFileSize ? QJsonDocument::fromJson(file.readAll(), &error)
                                                                      : QJsonDocument();
    if (!document.isObject()) {
        warn(QStringLiteral("Error reading the years found shared: the file cannot be read"));
        return;
    }
    const QJsonObject years = document.object().value(QStringLiteral("years")).toObject();
    for (auto it = years.constBegin(); it != years.constEnd(); ++it) {
        const QUuid year = QUuid::fromString(it.key());
        for (const QJsonValue &value : it.value().toArray()) {
            const QUuid account = QUuid::fromString(value.toString());
            // Entries with a year id or account id that cannot be read are skipped.
            if (!year.isNull() && !account.isNull())
                m_seenShared[year].insert(account);
        }
    }
}

void SyncOutbox::markSeenShared(const QUuid &timelineId, const QUuid &account)
{
    QMutexLocker lock(&m_lock);
    // A null account is ignored, and an account already known for the year causes no write.
    if (account.isNull() || m_seenShared.value(timelineId).contains(account))
        return;
    m_seenShared[timelineId].insert(account);
    ++m_seenVersion;
    save();
}

void SyncOutbox::forgetSeenShared(const QUuid &timelineId, const QUuid &account)
{
    QMutexLocker lock(&m_lock);
    const auto found = m_seenShared.find(timelineId);
    if (found == m_seenShared.end() || !found->remove(account))
        return;
    // When the year's last account goes, the year itself is removed, so seenSharedByAnyone turns
    // false for it.
    if (found->isEmpty())
        m_seenShared.erase(found);
    ++m_seenVersion;
    save();
}

bool SyncOutbox::hasSeenShared(const QUuid &timelineId, const QUuid &account) const
{
    QMutexLocker lock(&m_lock);
    return m_seenShared.value(timelineId).contains(account);
}

bool SyncOutbox::seenSharedByAnyone(const QUuid &timelineId) const
{
    QMutexLocker lock(&m_lock);
    return m_seenShared.contains(timelineId);
}

// A year change is keyed by its year alone, so each year has at most one pending year change. An
// upload and a deletion of the same card share a subject, so each one replaces the other.
SyncOutbox::Subject SyncOutbox::subjectOf(const Entry &entry)
{
    const bool isYear = entry.kind == Kind::yearChange;
    return {entry.timelineId, isYear ? QUuid() : entry.cardId, isYear};
}

// Keeps m_uploads and the index in step with the list. The iterator must point at an entry that
// the index holds.
void SyncOutbox::erase(std::list<Entry>::iterator it)
{
    if (it->kind == Kind::upload)
        --m_uploads;
    m_bySubject.remove(subjectOf(*it));
    m_entries.erase(it);
}

quint64 SyncOutbox::record(Entry entry)
{
    const Subject subject = subjectOf(entry);
    if (const auto found = m_bySubject.constFind(subject); found != m_bySubject.cend()) {
        // Several accounts (or none) had a hand in it: the next one that can send it does.
        if ((*found)->account != entry.account)
            entry.account = QUuid();
        erase(*found);
    }
    // Serials only ever increase, so each one identifies a single recording. isCurrent and remove
    // use it to tell whether a newer change has replaced that recording.
    entry.serial = m_nextSerial++;
    if (entry.kind == Kind::upload)
        ++m_uploads;
    const quint64 serial = entry.serial;
    // The entry goes at the end, so a change recorded again moves to the newest place. std::list
    // keeps the indexed iterators valid when other entries are added or erased.
    m_entries.push_back(std::move(entry));
    m_bySubject.insert(subject, std::prev(m_entries.end()));
    return serial;
}

// Stamps each change with the account now set. For each change it returns the serial and the
// change it replaced, which undo needs.
QList<SyncOutbox::Recorded> SyncOutbox::recordNow(QList<Entry> entries)
{
    QList<Recorded> recorded;
    {
        QMutexLocker lock(&m_lock);
        for (Entry &entry : entries) {
            Recorded one;
            entry.account = m_changeAccount;
            if (entry.kind != Kind::upload || !isCardFileName(entry.fileName))
                entry.fileName.clear();
            if (const auto found = m_bySubject.constFind(subjectOf(entry)); found != m_bySubject.cend())
                one.replaced = **found;
            one.serial = record(std::move(entry));
            recorded.append(std::move(one));
        }
        save();
    }
    // The write happens on this thread, so the change is on disk when recordNow returns, unless
    // the write fails.
    if (m_writer)
        writeNow();
    return recorded;
}

// Works in reverse order of recording. A change that is gone or has been replaced since is left
// alone. The change it replaced is recorded again at the end, with a new serial.
void SyncOutbox::undo(const QList<Recorded> &recorded)
{
    {
        QMutexLocker lock(&m_lock);
        for (auto one = recorded.crbegin(); one != recorded.crend(); ++one) {
            const auto current = std::find_if(m_entries.begin(), m_entries.end(),
                                              [&](const Entry &entry) { return entry.serial == one->serial; });
            if (current == m_entries.end())
                continue; // sent, or replaced by a newer change meanwhile
            erase(current);
            if (one->replaced)
                record(*one->replaced);
        }
        save();
    }
    if (m_writer)
        writeNow();
}

// The account is stamped on every change recorded after this call. A null account means nobody is
// signed in.
void SyncOutbox::setChangeAccount(const QUuid &account)
{
    QMutexLocker lock(&m_lock);
    m_changeAccount = account;
}

// True only while this very recording is its subject's pending change.
bool SyncOutbox::isCurrent(const Entry &entry) const
{
    QMutexLocker lock(&m_lock);
    const auto found = m_bySubject.constFind(subjectOf(entry));
    return found != m_bySubject.cend() && (*found)->serial == entry.serial;
}

// The serial check keeps a newer change, recorded while this one was being sent, in the outbox.
void SyncOutbox::remove(const Entry &entry)
{
    QMutexLocker lock(&m_lock);
    const auto found = m_bySubject.constFind(subjectOf(entry));
    if (found == m_bySubject.cend() || (*found)->serial != entry.serial)
        return;
    erase(*found);
    save();
}

QList<SyncOutbox::Entry> SyncOutbox::entries() const
{
    QMutexLocker lock(&m_lock);
    return entriesLocked();
}

// The caller must hold m_lock. The entries come back in list order, oldest first.
QList<SyncOutbox::Entry> SyncOutbox::entriesLocked() const
{
    QList<Entry> list;
    list.reserve(qsizetype(m_entries.size()));
    for (const Entry &entry : m_entries)
        list.append(entry);
    return list;
}

// Uploads use the same subject as deletions, so the kind must be checked too.
bool SyncOutbox::hasDeletion(const QUuid &timelineId, const QUuid &cardId) const
{
    QMutexLocker lock(&m_lock);
    const auto found = m_bySubject.constFind(Subject{timelineId, cardId, false});
    return found != m_bySubject.cend() && (*found)->kind == Kind::deletion;
}
