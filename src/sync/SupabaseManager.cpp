/*
 * Lets the gateway be built and asked for things, but it never makes a network request. Each
 * operation that needs an account fails when its task is awaited: sign-in and sign-up throw
 * SupabaseError notConfigured, and the table operations throw notAuthenticated. Session restore
 * and sign-out finish at once without doing anything, and a shared row is never found.
 */
#include "SupabaseManager.h"

#include "CardFileContent.h"
#include "FileTimeline.h"
#include "KeychainSecretStore.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>

// Filled in by the gateway's implementation.
struct AuthSession {};
class AuthClient {};
class TableClient {};
struct SupabaseManager::RefreshState {};

SupabaseManager::SupabaseManager(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

SupabaseManager::~SupabaseManager() = default;

// There is one instance per process, made on the first call; the static's initialiser runs only
// once, even when threads race. It uses the build's backend settings and the keychain secret
// store, and it is a child of the application object, so it is destroyed when the application is.
SupabaseManager *SupabaseManager::shared()
{
    static SupabaseManager *instance = [] {
        Options options;
        options.configuration = BackendConfiguration::fromBuildSettings();
        options.secretStore = std::make_shared<KeychainSecretStore>();
        return new SupabaseManager(std::move(options), QCoreApplication::instance());
    }();
    return instance;
}

// The gateway counts as configured only when the build's backend settings are usable.
bool SupabaseManager::isConfigured() const { return m_options.configuration.isUsable(); }

// The key is "session@" followed by the configured host key, which keeps the session of each
// backend host apart.
QString SupabaseManager::sessionKey() const
{
    return QStringLiteral("session@") + m_options.configuration.hostKey();
}

QCoro::Task<void> SupabaseManager::sessionRestore() { co_return; }

// The co_return makes this a coroutine, so the exception is held in the task and rethrown to the
// code that awaits it, not to the caller.
QCoro::Task<void> SupabaseManager::signIn(QString, QString)
{
    throw SupabaseError(SupabaseError::Case::notConfigured);
    co_return;
}

QCoro::Task<SignUpResult> SupabaseManager::signUp(QString, QString)
{
    throw SupabaseError(SupabaseError::Case::notConfigured);
    co_return SignUpResult::signedIn;
}

QCoro::Task<void> SupabaseManager::signOut() { co_return; }

// No shared row is ever found: the task yields nothing instead of failing.
QCoro::Task<std::optional<SharedTimeline>> SupabaseManager::getSharedTimeline(QUuid)
{
    co_return std::nullopt;
}

// Every table operation from here on fails with notAuthenticated in the same way.
QCoro::Task<QList<SharedTimeline>> SupabaseManager::fetchSharedTimelines()
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return {};
}

QCoro::Task<QList<QUuid>> SupabaseManager::fetchCollaboratedTimelineIds()
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return {};
}

QCoro::Task<SharedTimeline> SupabaseManager::createSharedTimeline(FileTimeline)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return {};
}

QCoro::Task<QString> SupabaseManager::generateShareCode(QUuid)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return {};
}

// The code returned is always empty.
QString SupabaseManager::randomShareCode() { return {}; }

QCoro::Task<SharedTimeline> SupabaseManager::joinTimeline(QString)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return {};
}

QCoro::Task<void> SupabaseManager::syncCard(CardFileContent, QUuid)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return;
}

QCoro::Task<void> SupabaseManager::deleteCard(QUuid, QUuid)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return;
}

QCoro::Task<void> SupabaseManager::updateSharedTimelineYear(QUuid, qint64)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return;
}

QCoro::Task<QList<SyncCard>> SupabaseManager::fetchCards(QUuid)
{
    throw SupabaseError(SupabaseError::Case::notAuthenticated);
    co_return {};
}
