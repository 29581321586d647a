// Who may do what on the shared tables: the row rules, column grants and the
// share-code trigger, seen through HTTP by an owner, members, a stranger and an
// anonymous caller. Every case gets a fresh shared year with one card.

#include "BackendTestClient.h"

#include <QTest>
#include <QUuid>

using namespace BackendTest;

namespace {

// Anonymous has no account: token() gives an empty string, so requests carry the anon key, and
// account() returns the empty m_nobody.
enum Actor { Owner, Member, OtherMember, Stranger, Anonymous };

// perform turns each action into exactly one HTTP call against the year it is given.
enum Action {
    ReadRow,
    ReadCards,
    ReadMemberships,
    UpsertCard,        // the year's card with new notes
    InsertNewCard,     // a new card id into the year
    UpsertCardAsOther, // last_modified_by names someone else
    MoveCardToStrangerYear,
    Rename,
    ChangeYear,
    SetShareCode,
    SetPublic,
    SetOwner,
    SetTimelineId,
    DeleteCard,
    DeleteRow,
    LeaveYear,         // delete one's own membership
    RemoveMember,      // delete Member's membership
    InsertMembership,  // a membership for oneself, without the join
    InsertRowForOwner, // a shared row that names Owner as its owner
    Join,
};

// What the owner (or the member) sees afterwards.
enum After { NoCheck, CardUnchanged, CardChanged, CardGone, RowUnchanged, RowChanged, RowGone, MemberIn, MemberOut };

// Holds the ids of one freshly made shared year. rowId keys the shared_timelines row, and yearId
// is the timeline_id shared by that row, its card and the filters.
struct SharedYear
{
    QString rowId;
    QString yearId;
    QString code;
    QString cardId;
    QJsonObject row; // as the owner read it after setting up
};

QString lower(const QString &id)
{
    // Card and timeline filters use lower case, while newId produces upper case.
    return id.toLower();
}

QJsonObject cardBody(const QString &cardId, const QString &yearId, const QString &modifiedBy, const QString &notes)
{
    // Week, year and timestamps are fixed, so cards differ only in id, timeline, author and notes.
    // last_modified_by is upper-cased like the other ids sent.
    return QJsonObject{
        {"id", cardId},
        {"week", 10},
        {"year", 2024},
        {"timestamp", "2024-03-04T09:30:00.000Z"},
        {"notes", notes},
        {"timeline_id", yearId},
        {"last_modified_by", modifiedBy.toUpper()},
        {"last_modified", "2024-03-05T10:00:00.000Z"},
    };
}

QJsonObject sharedRowBody(const QString &rowId, const QString &yearId, const QString &ownerId, const QString &name)
{
    // Every row starts private with fixed timestamps; owner_id is upper-cased like the other ids
    // sent.
    return QJsonObject{
        {"id", rowId},
        {"name", name},
        {"year", 2024},
        {"language", "en"},
        {"timeline_id", yearId},
        {"owner_id", ownerId.toUpper()},
        {"is_public", false},
        {"created_at", "2024-03-04T09:30:00.000Z"},
        {"updated_at", "2024-03-04T09:30:00.000Z"},
    };
}

} // namespace

class BackendAccessTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void whoDoesWhat_data();
    void whoDoesWhat();
    void bareSelectListsOwnedAndJoinedYears();

private:
    SharedYear makeSharedYear();
    const Account &account(Actor actor) const;
    // The empty token for Anonymous makes send fall back to the anon key as bearer.
    QString token(Actor actor) const { return actor == Anonymous ? QString() : account(actor).accessToken; }
    Reply perform(Actor actor, Action action, const SharedYear &year);

    Client m_client;
    // m_nobody stays default-constructed and is what account() returns for Anonymous, so the
    // function can always return a reference.
    Account m_owner, m_member, m_otherMember, m_stranger, m_nobody;
    // This is the target of MoveCardToStrangerYear: a year that the owner and members do not
    // belong to.
    QString m_strangerYearId;
};

void BackendAccessTest::initTestCase()
{
    // Fails the case early when no backend URL or anon key is configured, before any account is
    // made.
    REQUIRE_BACKEND(m_client);
    m_owner = m_client.newAccount(QStringLiteral("owner"));
    m_member = m_client.newAccount(QStringLiteral("member"));
    m_otherMember = m_client.newAccount(QStringLiteral("other-member"));
    m_stranger = m_client.newAccount(QStringLiteral("stranger"));
    // These four accounts serve every data row. Each row builds its own year, so rows share state
    // only through these accounts and the stranger's year.
    for (const Account *account : {&m_owner, &m_member, &m_otherMember, &m_stranger})
        QVERIFY2(account->failure.isEmpty(), account->failure.constData());

    // The stranger has a shared year of their own.
    m_strangerYearId = newId();
    // The stranger creates this year, so a card moved into it would land where the owner and
    // members have no part.
    const Reply strangerRow =
        m_client.insert(QStringLiteral("shared_timelines"),
                        sharedRowBody(newId(), m_strangerYearId, m_stranger.userId, QStringLiteral("Stranger's year")),
                        m_stranger.accessToken);
    // 201 is the status for a created row with return=representation.
    QVERIFY2(strangerRow.status == 201, strangerRow.describe());
}

const Account &BackendAccessTest::account(Actor actor) const
{
    switch (actor) {
    case Owner:
        return m_owner;
    case Member:
        return m_member;
    case OtherMember:
        return m_otherMember;
    case Stranger:
        return m_stranger;
    case Anonymous:
        break;
    }
    // Anonymous, and any value outside the enum, falls through to the empty account.
    return m_nobody;
}

SharedYear BackendAccessTest::makeSharedYear()
{
    SharedYear year;
    year.rowId = newId();
    year.yearId = newId();
    year.cardId = newId();
    year.code = randomCode();

    // With object set, a successful insert returns the row as one object instead of an array.
    const Reply row = m_client.insert(QStringLiteral("shared_timelines"),
                                      sharedRowBody(year.rowId, year.yearId, m_owner.userId, QStringLiteral("Year")),
                                      m_owner.accessToken, true);
    // qFatal stops the whole run, because every later check depends on this setup.
    if (row.status != 201)
        qFatal("creating a shared year failed: %s", row.describe().constData());
    // The share code is set by a separate update after the insert. Its returned array becomes the
    // baseline row below.
    const Reply code = m_client.update(QStringLiteral("shared_timelines"), {{"id", "eq." + year.rowId}},
                                       QJsonObject{{"share_code", year.code}}, m_owner.accessToken);
    const Reply card = m_client.upsert(QStringLiteral("sync_cards"),
                                       cardBody(year.cardId, year.yearId, m_owner.userId, QStringLiteral("original")),
                                       m_owner.accessToken);
    // Both members join through the code, giving the year the two memberships that the owner's
    // ReadMemberships row expects.
    const Reply joined = m_client.join(year.code, m_member.accessToken);
    const Reply otherJoined = m_client.join(year.code, m_otherMember.accessToken);
    for (const Reply *reply : {&code, &card, &joined, &otherJoined}) {
        // Integer division by 100 accepts any 2xx status, so both the 201 from the upsert and 200
        // replies pass.
        if (reply->status / 100 != 2)
            qFatal("setting up a shared year failed: %s", reply->describe().constData());
    }
    // The update's returned row, which includes the new share code, is what RowUnchanged later
    // compares against.
    year.row = code.array().first().toObject();
    return year;
}

Reply BackendAccessTest::perform(Actor actor, Action action, const SharedYear &year)
{
    // Anonymous writes still name the owner as author, so their payloads match what the owner
    // would send.
    const QString me = actor == Anonymous ? m_owner.userId : account(actor).userId;
    const QString t = token(actor);
    const QueryItems row{{"id", "eq." + year.rowId}};
    // Card filters pair the card id with the year, so a delete reaches only this year's card.
    const QueryItems card{{"id", "eq." + lower(year.cardId)}, {"timeline_id", "eq." + lower(year.yearId)}};
    const QString changed = QStringLiteral("changed");

    switch (action) {
    case ReadRow:
        return m_client.select(QStringLiteral("shared_timelines"), row, t);
    case ReadCards:
        return m_client.select(QStringLiteral("sync_cards"), {{"timeline_id", "eq." + lower(year.yearId)}}, t);
    case ReadMemberships:
        return m_client.select(QStringLiteral("timeline_collaborators"), {{"shared_timeline_id", "eq." + year.rowId}},
                               t);
    case UpsertCard:
        return m_client.upsert(QStringLiteral("sync_cards"), cardBody(year.cardId, year.yearId, me, changed), t);
    case InsertNewCard:
        return m_client.upsert(QStringLiteral("sync_cards"), cardBody(newId(), year.yearId, me, changed), t);
    case UpsertCardAsOther: {
        // The owner signs as the member, and everyone else signs as the owner, so the author never
        // matches the caller.
        const QString other = actor == Owner ? m_member.userId : m_owner.userId;
        return m_client.upsert(QStringLiteral("sync_cards"), cardBody(year.cardId, year.yearId, other, changed), t);
    }
    case MoveCardToStrangerYear:
        // Keeps the same card id but switches timeline_id to the stranger's year.
        return m_client.upsert(QStringLiteral("sync_cards"), cardBody(year.cardId, m_strangerYearId, me, changed), t);
    case Rename:
        return m_client.update(QStringLiteral("shared_timelines"), row, {{"name", "Renamed"}}, t);
    case ChangeYear:
        return m_client.update(QStringLiteral("shared_timelines"), row, {{"year", 2031}}, t);
    case SetShareCode:
        return m_client.update(QStringLiteral("shared_timelines"), row, {{"share_code", randomCode()}}, t);
    case SetPublic:
        return m_client.update(QStringLiteral("shared_timelines"), row, {{"is_public", true}}, t);
    case SetOwner:
        return m_client.update(QStringLiteral("shared_timelines"), row, {{"owner_id", m_stranger.userId}}, t);
    case SetTimelineId:
        return m_client.update(QStringLiteral("shared_timelines"), row, {{"timeline_id", newId()}}, t);
    case DeleteCard:
        return m_client.remove(QStringLiteral("sync_cards"), card, t);
    case DeleteRow:
        return m_client.remove(QStringLiteral("shared_timelines"), row, t);
    case LeaveYear:
        return m_client.remove(QStringLiteral("timeline_collaborators"),
                               {{"shared_timeline_id", "eq." + year.rowId}, {"user_id", "eq." + me.toUpper()}}, t);
    case RemoveMember:
        return m_client.remove(
            QStringLiteral("timeline_collaborators"),
            {{"shared_timeline_id", "eq." + year.rowId}, {"user_id", "eq." + m_member.userId.toUpper()}}, t);
    case InsertMembership:
        // A direct insert with role owner for the caller themselves, bypassing the join call.
        return m_client.insert(QStringLiteral("timeline_collaborators"),
                               QJsonObject{{"id", newId()},
                                           {"role", "owner"},
                                           {"shared_timeline_id", year.rowId},
                                           {"user_id", me.toUpper()},
                                           {"joined_at", "2024-03-04T09:30:00.000Z"}},
                               t);
    case InsertRowForOwner:
        // Uses fresh row and year ids and names Owner as owner_id, but is sent with the caller's
        // token.
        return m_client.insert(QStringLiteral("shared_timelines"),
                               sharedRowBody(newId(), newId(), m_owner.userId, QStringLiteral("Forged")), t);
    case Join:
        return m_client.join(year.code, t);
    }
    // Only reached for a value outside the enum; the zero-status Reply then fails the status
    // check.
    return {};
}

void BackendAccessTest::whoDoesWhat_data()
{
    QTest::addColumn<int>("actor");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("rows"); // rows in the answer; -1: not checked
    QTest::addColumn<int>("after");

    // Actor, Action and After travel through the data table as ints and are cast back in
    // whoDoesWhat.
    const auto add = [](const char *name, Actor actor, Action action, int status, const char *code, int rows,
                        After after) {
        QTest::newRow(name) << int(actor) << int(action) << status << QString::fromLatin1(code) << rows << int(after);
    };

    // The owner reads and writes their year, but cannot give it away or re-key it.
    add("owner reads the row", Owner, ReadRow, 200, "", 1, NoCheck);
    // Setup creates exactly one card, so this read returns one row.
    add("owner reads the cards", Owner, ReadCards, 200, "", 1, NoCheck);
    // The two rows are the memberships created by the two joins in makeSharedYear.
    add("owner sees all memberships", Owner, ReadMemberships, 200, "", 2, NoCheck);
    // An upsert answers 201 even when it replaces the existing card.
    add("owner updates a card", Owner, UpsertCard, 201, "", 1, CardChanged);
    add("owner adds a card", Owner, InsertNewCard, 201, "", 1, NoCheck);
    add("owner signs a card as another user", Owner, UpsertCardAsOther, 403, "42501", -1, CardUnchanged);
    add("owner moves a card into a foreign year", Owner, MoveCardToStrangerYear, 403, "42501", -1, CardUnchanged);
    add("owner renames", Owner, Rename, 200, "", 1, RowChanged);
    add("owner sets the share code", Owner, SetShareCode, 200, "", 1, RowChanged);
    add("owner sets is_public", Owner, SetPublic, 200, "", 1, RowChanged);
    // owner_id and timeline_id are refused even for the owner, and the row stays equal to the
    // baseline.
    add("owner changes owner_id", Owner, SetOwner, 403, "42501", -1, RowUnchanged);
    add("owner changes timeline_id", Owner, SetTimelineId, 403, "42501", -1, RowUnchanged);
    add("owner deletes a card", Owner, DeleteCard, 200, "", 1, CardGone);
    add("owner removes a member", Owner, RemoveMember, 200, "", 1, MemberOut);
    // RowGone also checks that the year's card and memberships went with the row.
    add("owner deletes the year", Owner, DeleteRow, 200, "", 1, RowGone);

    // A member who joined by code reads and writes cards and may rename or re-year.
    add("member reads the row", Member, ReadRow, 200, "", 1, NoCheck);
    add("member reads the cards", Member, ReadCards, 200, "", 1, NoCheck);
    // Of the two memberships, a member sees only their own.
    add("member sees only their membership", Member, ReadMemberships, 200, "", 1, NoCheck);
    add("member updates a card", Member, UpsertCard, 201, "", 1, CardChanged);
    add("member adds a card", Member, InsertNewCard, 201, "", 1, NoCheck);
    add("member signs a card as the owner", Member, UpsertCardAsOther, 403, "42501", -1, CardUnchanged);
    add("member moves a card into a foreign year", Member, MoveCardToStrangerYear, 403, "42501", -1, CardUnchanged);
    add("member renames", Member, Rename, 200, "", 1, RowChanged);
    add("member changes the year", Member, ChangeYear, 200, "", 1, RowChanged);
    add("member sets the share code", Member, SetShareCode, 403, "42501", -1, RowUnchanged);
    add("member sets is_public", Member, SetPublic, 403, "42501", -1, RowUnchanged);
    add("member changes owner_id", Member, SetOwner, 403, "42501", -1, RowUnchanged);
    add("member deletes a card", Member, DeleteCard, 200, "", 1, CardGone);
    // A delete that matches no visible row is not an error: it returns 200 with zero rows, and the
    // row stays.
    add("member cannot delete the year", Member, DeleteRow, 200, "", 0, RowUnchanged);
    add("member leaves", Member, LeaveYear, 200, "", 1, MemberOut);
    // After is NoCheck because the refused insert leaves nothing new to look for.
    add("member makes themselves owner", Member, InsertMembership, 403, "42501", -1, NoCheck);
    // Zero rows are deleted, and the member still sees the card.
    add("another member cannot remove a member", OtherMember, RemoveMember, 200, "", 0, MemberIn);

    // A signed-in stranger sees nothing and changes nothing.
    add("stranger reads the row", Stranger, ReadRow, 200, "", 0, NoCheck);
    add("stranger reads the cards", Stranger, ReadCards, 200, "", 0, NoCheck);
    add("stranger reads memberships", Stranger, ReadMemberships, 200, "", 0, NoCheck);
    add("stranger upserts the card", Stranger, UpsertCard, 403, "42501", -1, CardUnchanged);
    add("stranger takes the card id into their year", Stranger, MoveCardToStrangerYear, 403, "42501", -1,
        CardUnchanged);
    add("stranger adds a card", Stranger, InsertNewCard, 403, "42501", -1, NoCheck);
    // A stranger's updates and deletes match no visible row, so they return 200 and zero rows,
    // while inserts and upserts get 403.
    add("stranger renames", Stranger, Rename, 200, "", 0, RowUnchanged);
    add("stranger sets the share code", Stranger, SetShareCode, 200, "", 0, RowUnchanged);
    add("stranger deletes a card", Stranger, DeleteCard, 200, "", 0, CardUnchanged);
    add("stranger deletes the year", Stranger, DeleteRow, 200, "", 0, RowUnchanged);
    add("stranger removes a member", Stranger, RemoveMember, 200, "", 0, MemberIn);
    add("stranger inserts a membership", Stranger, InsertMembership, 403, "42501", -1, NoCheck);
    add("stranger creates a row for the owner", Stranger, InsertRowForOwner, 403, "42501", -1, NoCheck);

    // Anonymous calls read nothing and write nothing.
    add("anonymous reads the row", Anonymous, ReadRow, 200, "", 0, NoCheck);
    add("anonymous reads the cards", Anonymous, ReadCards, 200, "", 0, NoCheck);
    add("anonymous reads memberships", Anonymous, ReadMemberships, 200, "", 0, NoCheck);
    // Without a session, writes return 401 but carry the same error code as the 403 cases.
    add("anonymous upserts the card", Anonymous, UpsertCard, 401, "42501", -1, CardUnchanged);
    add("anonymous adds a card", Anonymous, InsertNewCard, 401, "42501", -1, NoCheck);
    add("anonymous renames", Anonymous, Rename, 401, "42501", -1, RowUnchanged);
    add("anonymous deletes a card", Anonymous, DeleteCard, 401, "42501", -1, CardUnchanged);
    add("anonymous deletes the year", Anonymous, DeleteRow, 401, "42501", -1, RowUnchanged);
    add("anonymous inserts a membership", Anonymous, InsertMembership, 401, "42501", -1, NoCheck);
    add("anonymous joins", Anonymous, Join, 401, "42501", -1, NoCheck);
}

void BackendAccessTest::whoDoesWhat()
{
    QFETCH(int, actor);
    QFETCH(int, action);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, rows);
    QFETCH(int, after);
    REQUIRE_BACKEND(m_client);

    const SharedYear year = makeSharedYear();
    const Reply reply = perform(Actor(actor), Action(action), year);
    // Status is checked first, then the error code. The code is empty for successes, because array
    // bodies have no code field.
    QVERIFY2(reply.status == status, reply.describe());
    QCOMPARE(reply.code(), code);
    // A rows value of -1 skips the count; it is used where the body is an error object.
    if (rows >= 0)
        QCOMPARE(reply.array().size(), rows);

    const QueryItems cardFilter{{"id", "eq." + lower(year.cardId)}};
    const QueryItems rowFilter{{"id", "eq." + year.rowId}};
    // The checks afterwards read as the owner or the member, so they do not depend on what the
    // actor itself can see.
    const auto ownersCard = [&] {
        return m_client.select(QStringLiteral("sync_cards"), cardFilter, m_owner.accessToken).array();
    };
    const auto ownersRow = [&] {
        return m_client.select(QStringLiteral("shared_timelines"), rowFilter, m_owner.accessToken).array();
    };
    const auto membersCards = [&] {
        return m_client
            .select(QStringLiteral("sync_cards"), {{"timeline_id", "eq." + lower(year.yearId)}}, m_member.accessToken)
            .array();
    };

    switch (After(after)) {
    case NoCheck:
        break;
    case CardUnchanged:
    case CardChanged: {
        const QJsonArray cards = ownersCard();
        QCOMPARE(cards.size(), 1);
        const QJsonObject card = cards.first().toObject();
        // Ids are compared as QUuid so case does not matter. This also shows the card was not
        // moved to the stranger's year.
        QCOMPARE(QUuid::fromString(card.value("timeline_id").toString()), QUuid::fromString(year.yearId));
        QCOMPARE(card.value("notes").toString(),
                 after == CardChanged ? QStringLiteral("changed") : QStringLiteral("original"));
        break;
    }
    case CardGone:
        QCOMPARE(ownersCard().size(), 0);
        break;
    case RowUnchanged:
        // The whole row, including updated_at and share_code, must equal the baseline taken during
        // setup.
        QCOMPARE(ownersRow(), QJsonArray{year.row});
        break;
    case RowChanged: {
        const QJsonArray now = ownersRow();
        QCOMPARE(now.size(), 1);
        // A difference in any field counts as changed.
        QVERIFY(now.first().toObject() != year.row);
        break;
    }
    case RowGone:
        QCOMPARE(ownersRow().size(), 0);
        // Its cards and memberships went with it.
        QCOMPARE(ownersCard().size(), 0);
        QCOMPARE(membersCards().size(), 0);
        QCOMPARE(m_client
                     .select(QStringLiteral("timeline_collaborators"), {{"shared_timeline_id", "eq." + year.rowId}},
                             m_member.accessToken)
                     .array()
                     .size(),
                 0);
        break;
    case MemberIn:
        // One visible card shows the member still belongs to the year.
        QCOMPARE(membersCards().size(), 1);
        break;
    case MemberOut:
        // A member who left sees neither the year's cards nor its row.
        QCOMPARE(membersCards().size(), 0);
        QCOMPARE(m_client.select(QStringLiteral("shared_timelines"), rowFilter, m_member.accessToken).array().size(),
                 0);
        break;
    }
}

void BackendAccessTest::bareSelectListsOwnedAndJoinedYears()
{
    REQUIRE_BACKEND(m_client);
    // A fresh account, so its owned and joined years are only the ones made below.
    NEW_ACCOUNT(user, m_client, QStringLiteral("lister"));

    // One year of their own, one joined, one they have nothing to do with.
    const QString ownRow = newId();
    const Reply own =
        m_client.insert(QStringLiteral("shared_timelines"),
                        sharedRowBody(ownRow, newId(), user.userId, QStringLiteral("Own")), user.accessToken);
    QVERIFY2(own.status == 201, own.describe());
    // makeSharedYear makes years owned by m_owner. The user belongs to joined only after the join
    // call, and never to foreign.
    const SharedYear joined = makeSharedYear();
    QCOMPARE(m_client.join(joined.code, user.accessToken).status, 200);
    const SharedYear foreign = makeSharedYear();

    // With no filters, only the row rules decide which rows the bare select returns.
    const Reply reply = m_client.select(QStringLiteral("shared_timelines"), {}, user.accessToken);
    QVERIFY2(reply.status == 200, reply.describe());
    QSet<QUuid> ids;
    for (const QJsonValue &row : reply.array()) {
        ids.insert(QUuid::fromString(row.toObject().value("id").toString()));
        // A joined member can read the year's share code.
        if (QUuid::fromString(row.toObject().value("id").toString()) == QUuid::fromString(joined.rowId))
            QCOMPARE(row.toObject().value("share_code").toString(), joined.code);
    }
    // Exactly the owned and joined years are returned; foreign exists but is absent.
    QCOMPARE(ids, (QSet<QUuid>{QUuid::fromString(ownRow), QUuid::fromString(joined.rowId)}));

    // Their memberships: the one they joined, as editor.
    const Reply memberships = m_client.select(QStringLiteral("timeline_collaborators"), {}, user.accessToken);
    // Only the joined membership appears, so owning a year adds no row to this table.
    QCOMPARE(memberships.array().size(), 1);
    QCOMPARE(memberships.array().first().toObject().value("role").toString(), QStringLiteral("editor"));
    // foreign only needs to exist for the select above to leave it out.
    Q_UNUSED(foreign);
}

QTEST_GUILESS_MAIN(BackendAccessTest)
#include "tst_backend_access.moc"
