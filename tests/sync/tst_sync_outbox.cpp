// The outbox file on its own: what a file read back holds, and what the
// launch clears beside it.
#include "SyncOutbox.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using PlenwickTest::LogCapture;

namespace {

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QJsonObject cardChange(const QString &kind, const QUuid &year, const QUuid &card)
{
    return {{QStringLiteral("kind"), kind},
            {QStringLiteral("timeline_id"), idText(year)},
            {QStringLiteral("card_id"), idText(card)}};
}

QJsonObject yearChange(const QUuid &year, int to)
{
    return {{QStringLiteral("kind"), QStringLiteral("year_change")},
            {QStringLiteral("timeline_id"), idText(year)},
            {QStringLiteral("year"), to}};
}

QByteArray outboxFile(const QJsonArray &changes)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("changes"), changes}}).toJson();
}

// What an entry says, for comparing lists of them.
QString describe(const SyncOutbox::Entry &entry)
{
    switch (entry.kind) {
    case SyncOutbox::Kind::upload:
        return QStringLiteral("upload %1 %2 %3").arg(idText(entry.cardId), idText(entry.timelineId), entry.fileName);
    case SyncOutbox::Kind::deletion:
        return QStringLiteral("deletion %1 %2").arg(idText(entry.cardId), idText(entry.timelineId));
    case SyncOutbox::Kind::yearChange:
        return QStringLiteral("year %1 %2").arg(idText(entry.timelineId)).arg(entry.year);
    }
    return {};
}

// Records one change under `account`, as the store's notice does.
void record(SyncOutbox &outbox, SyncOutbox::Kind kind, const QUuid &year, const QUuid &card, const QUuid &account,
            const QString &fileName = {}, int toYear = 0)
{
    outbox.setChangeAccount(account);
    outbox.recordNow({SyncOutbox::Entry{
        .kind = kind, .timelineId = year, .cardId = card, .fileName = fileName, .year = toYear, .account = {}}});
}

QStringList describeAll(const QList<SyncOutbox::Entry> &entries)
{
    QStringList out;
    for (const SyncOutbox::Entry &entry : entries)
        out.append(describe(entry));
    return out;
}

} // namespace

class SyncOutboxTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // One entry per card and per year: a later change replaces an earlier one
    // and takes its place at the end, as when the changes were made.
    void loadKeepsTheLastChangeOfEach()
    {
        const auto dir = PlenwickTest::makeTempDir();
        const QString path = dir->path() + QStringLiteral("/sync-outbox.json");
        const QUuid year = QUuid::createUuid(), otherYear = QUuid::createUuid();
        const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
        QJsonObject uploadA = cardChange(QStringLiteral("upload"), year, a);
        uploadA.insert(QStringLiteral("file"), QStringLiteral("2024_10.week"));
        QJsonObject unsafeFile = cardChange(QStringLiteral("upload"), otherYear, a);
        unsafeFile.insert(QStringLiteral("file"), QStringLiteral("../elsewhere.week"));
        const QJsonArray changes{
            uploadA,
            cardChange(QStringLiteral("deletion"), year, b),
            yearChange(year, 2023),
            cardChange(QStringLiteral("upload"), year, c),
            unsafeFile,                                      // the same card in another year: a change of its own
            cardChange(QStringLiteral("deletion"), year, a), // replaces the upload
            yearChange(year, 2022),                          // replaces the first year change
            cardChange(QStringLiteral("upload"), year, b),   // replaces the deletion
            cardChange(QStringLiteral("rename"), year, c),   // not a change this program makes
            cardChange(QStringLiteral("upload"), QUuid(), c),
            yearChange(otherYear, 0),
            yearChange(otherYear, 2999), // made 2999.5 below
            QStringLiteral("not a change"),
            QJsonObject{{QStringLiteral("kind"), QStringLiteral("deletion")},
                        {QStringLiteral("timeline_id"), idText(year)},
                        {QStringLiteral("card_id"), 42}},
        };
        QByteArray file = outboxFile(changes);
        file.replace("\"year\": 2999\n", "\"year\": 2999.5\n");
        QVERIFY(writeFile(path, file));

        LogCapture logs;
        SyncOutbox outbox(path);
        QCOMPARE(describeAll(outbox.entries()),
                 (QStringList{QStringLiteral("upload %1 %2 ").arg(idText(c), idText(year)),
                              QStringLiteral("upload %1 %2 ").arg(idText(a), idText(otherYear)),
                              QStringLiteral("deletion %1 %2").arg(idText(a), idText(year)),
                              QStringLiteral("year %1 2022").arg(idText(year)),
                              QStringLiteral("upload %1 %2 ").arg(idText(b), idText(year))}));
        QVERIFY(logs.hasLine(QStringLiteral("[FSDM] Error reading pending sync changes: 6 of them could not be read")));
        QCOMPARE(outbox.uploadCount(), 3);
        QVERIFY(outbox.hasDeletion(year, a));
        QVERIFY(!outbox.hasDeletion(year, b));
        QVERIFY(!outbox.hasDeletion(otherYear, a));

        // Handed-out changes: a newer change of the same card is not removed
        // with the older one.
        const QList<SyncOutbox::Entry> before = outbox.entries();
        record(outbox, SyncOutbox::Kind::upload, year, c, QUuid(), QStringLiteral("2024_11.week"));
        QVERIFY(!outbox.isCurrent(before.first()));
        outbox.remove(before.first());
        outbox.remove(before.at(1));
        QCOMPARE(describeAll(outbox.entries()),
                 (QStringList{QStringLiteral("deletion %1 %2").arg(idText(a), idText(year)),
                              QStringLiteral("year %1 2022").arg(idText(year)),
                              QStringLiteral("upload %1 %2 ").arg(idText(b), idText(year)),
                              QStringLiteral("upload %1 %2 2024_11.week").arg(idText(c), idText(year))}));

        // What is written reads back the same.
        outbox.waitForWrites();
        const QStringList kept = describeAll(outbox.entries());
        SyncOutbox reread(path);
        QCOMPARE(describeAll(reread.entries()), kept);
    }

    // Each change remembers the account it was made under; a file written
    // before that was kept reads as changes made while signed out.
    void changesKeepTheirAccount()
    {
        const auto dir = PlenwickTest::makeTempDir();
        const QString path = dir->path() + QStringLiteral("/sync-outbox.json");
        const QUuid year = QUuid::createUuid(), otherYear = QUuid::createUuid();
        const QUuid b = QUuid::createUuid(), c = QUuid::createUuid();
        const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
        QJsonObject owned = cardChange(QStringLiteral("upload"), year, b);
        owned.insert(QStringLiteral("account"), idText(first));
        QJsonObject badAccount = yearChange(year, 2020);
        badAccount.insert(QStringLiteral("account"), QStringLiteral("not an id"));
        QVERIFY(writeFile(path, outboxFile({owned, cardChange(QStringLiteral("upload"), year, c), badAccount})));
        {
            SyncOutbox outbox(path);
            const QList<SyncOutbox::Entry> entries = outbox.entries();
            QCOMPARE(entries.size(), 3);
            QCOMPARE(entries.at(0).account, first);
            QVERIFY(entries.at(1).account.isNull());
            QVERIFY(entries.at(2).account.isNull());

            // A change of the same card under the same account stays that
            // account's; one under another account, or over a change made
            // signed out, belongs to no account.
            record(outbox, SyncOutbox::Kind::upload, year, b, first);
            QCOMPARE(outbox.entries().last().account, first);
            record(outbox, SyncOutbox::Kind::deletion, year, b, second);
            QVERIFY(outbox.entries().last().account.isNull());
            record(outbox, SyncOutbox::Kind::upload, year, c, second);
            QVERIFY(outbox.entries().last().account.isNull());
            record(outbox, SyncOutbox::Kind::yearChange, otherYear, QUuid(), second, QString(), 2021);
            QCOMPARE(outbox.entries().last().account, second);
        }
        // Written as an optional field beside the ones an older program reads.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray written = QJsonDocument::fromJson(file.readAll()).object().value("changes").toArray();
        QCOMPARE(written.size(), 4);
        for (int i = 0; i < 3; ++i)
            QVERIFY(!written.at(i).toObject().contains(QStringLiteral("account")));
        const QJsonObject last = written.at(3).toObject();
        QCOMPARE(last.value(QStringLiteral("kind")).toString(), QStringLiteral("year_change"));
        QCOMPARE(last.value(QStringLiteral("timeline_id")).toString(), idText(otherYear));
        QCOMPARE(last.value(QStringLiteral("year")).toInt(), 2021);
        QCOMPARE(last.value(QStringLiteral("account")).toString(), idText(second));
        SyncOutbox reread(path);
        QCOMPARE(reread.entries().last().account, second);
    }

    // A file that is not a list of changes as a whole is set aside, not read
    // in part; the outbox starts empty.
    void damagedFileIsSetAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good =
            outboxFile({cardChange(QStringLiteral("upload"), QUuid::createUuid(), QUuid::createUuid())});
        QTest::newRow("cut short") << good.left(good.size() / 2);
        QTest::newRow("something after it") << good + "{}";
        QTest::newRow("a list") << QByteArray("[]");
        QTest::newRow("no changes") << QByteArray("{\"version\": 1}");
        QTest::newRow("changes not a list") << QByteArray("{\"changes\": {}}");
        QTest::newRow("not UTF-8") << QByteArray("{\"changes\": [], \"x\": \"\xff\"}");
        QTest::newRow("empty") << QByteArray();
    }

    void damagedFileIsSetAside()
    {
        QFETCH(QByteArray, bytes);
        const auto dir = PlenwickTest::makeTempDir();
        const QString path = dir->path() + QStringLiteral("/sync-outbox.json");
        QVERIFY(writeFile(path, bytes));
        LogCapture logs;
        SyncOutbox outbox(path);
        QVERIFY(outbox.isEmpty());
        QVERIFY(logs.hasLine(QStringLiteral(
            "[FSDM] Error reading pending sync changes: the file is not a list of changes; the file was set aside")));
        QVERIFY(!QFile::exists(path));
        QFile aside(path + QStringLiteral(".damaged"));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), bytes);
    }

    // A write cut short leaves its temporary file beside the outbox: the next
    // launch removes it, and nothing else.
    void leftoverTemporaryFilesAreCleared()
    {
        const auto dir = PlenwickTest::makeTempDir();
        const QString path = dir->path() + QStringLiteral("/sync-outbox.json");
        const QUuid year = QUuid::createUuid(), card = QUuid::createUuid();
        QVERIFY(writeFile(path, outboxFile({cardChange(QStringLiteral("upload"), year, card)})));
        const QStringList leftovers{QStringLiteral("sync-outbox.json.aBcDeF"),
                                    QStringLiteral("sync-outbox.json.Z9y8X7")};
        for (const QString &name : leftovers)
            QVERIFY(writeFile(dir->filePath(name), "{\"version\": 1, \"chan"));
        const QStringList others{QStringLiteral("sync-outbox.json.damaged"), QStringLiteral("sync-outbox.json.abcde"),
                                 QStringLiteral("sync-outbox.json.abcdefg"), QStringLiteral("sync-outbox.json.ab-def"),
                                 QStringLiteral("other.json.aBcDeF"),        QStringLiteral("sync-outbox.jsonaBcDeF")};
        for (const QString &name : others)
            QVERIFY(writeFile(dir->filePath(name), "kept"));
        // A folder and a link of the same pattern are not such files.
        QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("sync-outbox.json.Folder")));
        QVERIFY(writeFile(dir->filePath(QStringLiteral("target")), "kept"));
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("target")),
                            dir->filePath(QStringLiteral("sync-outbox.json.LinkAb"))));

        SyncOutbox outbox(path);
        QCOMPARE(outbox.entries().size(), 1);
        for (const QString &name : leftovers)
            QVERIFY2(!QFile::exists(dir->filePath(name)), qPrintable(name));
        for (const QString &name : others)
            QVERIFY2(QFile::exists(dir->filePath(name)), qPrintable(name));
        QVERIFY(QFileInfo(dir->filePath(QStringLiteral("sync-outbox.json.Folder"))).isDir());
        QVERIFY(QFileInfo(dir->filePath(QStringLiteral("sync-outbox.json.LinkAb"))).isSymLink());
        QVERIFY(QFile::exists(dir->filePath(QStringLiteral("target"))));

        // Also when there is no outbox file (yet).
        QVERIFY(QFile::remove(path));
        QVERIFY(writeFile(dir->filePath(leftovers.first()), "{"));
        SyncOutbox empty(path);
        QVERIFY(empty.isEmpty());
        QVERIFY(!QFile::exists(dir->filePath(leftovers.first())));
    }
};

QTEST_GUILESS_MAIN(SyncOutboxTest)
#include "tst_sync_outbox.moc"
