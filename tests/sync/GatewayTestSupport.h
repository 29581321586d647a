#pragma once

#include "MemorySecretStore.h"
#include "SupabaseError.h"
#include "SupabaseManager.h"
#include "TestClock.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

// Fails the running test when no local backend was started (the message is in
// TestSupport.h, which the tests include; the benchmarks share this file without it).
#define PLENWICK_REQUIRE_BACKEND(backend)                                                                              \
    do {                                                                                                               \
        if (!(backend).available())                                                                                    \
            QFAIL(PlenwickTest::kNoLocalBackend);                                                                      \
    } while (false)

namespace GatewayTest {

// The local backend that CTest's fixture or scripts/with-local-backend started, from its variables.
struct LocalBackend
{
    QString url;
    QString confirmUrl;
    QString anonKey;
    QByteArray jwtSecret;
    bool available() const { return !url.isEmpty() && !anonKey.isEmpty(); }
    BackendConfiguration configuration(bool confirm = false) const
    {
        return BackendConfiguration::fromValues(confirm ? confirmUrl : url, anonKey);
    }
};
LocalBackend localBackend();

QString randomEmail();
inline const QString kPassword = QStringLiteral("correct horse 42");

// Records every request the gateway sends (method, encoded URL, headers, body) and
// can make them fail as a network failure would, by sending them to a closed port.
// The requests are made on the gateway's network thread, by the access manager
// that networkFactory() makes there; read the record between requests.
class RecordingNetwork
{
public:
    struct Request
    {
        QByteArray method;
        QUrl url;
        QNetworkRequest request;
        QByteArray body;
        QThread *thread = nullptr; // the thread that made the request
        QString path() const { return url.path(); }
        QString query() const
        {
            return QString::fromLatin1(url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemovePath));
        }
    };
    QList<Request> requests;
    std::atomic<bool> failAll = false;
    // Requests of this method (e.g. "DELETE") fail as failAll makes them; empty: none.
    void failMethod(const QByteArray &method);
    int count(const QString &pathFragment) const;
    void clear();
    // The number of requests made so far; safe while requests are in flight.
    qsizetype made() const;
    // Called on the network thread with each request before it is sent (it may
    // block there to hold the request back); empty: none.
    void setBeforeSending(std::function<void(const Request &)> hook);

    // For SupabaseManager::Options::makeNetwork: an access manager that records into
    // `recorder`.
    static std::function<QNetworkAccessManager *()> networkFactory(std::shared_ptr<RecordingNetwork> recorder);

private:
    friend class RecordingAccessManager;
    void record(Request request);
    bool fails(const QByteArray &method) const;
    std::function<void(const Request &)> beforeSending() const;
    mutable QMutex m_mutex;
    QByteArray m_failMethod;
    std::function<void(const Request &)> m_beforeSending;
};

struct Gateway
{
    std::shared_ptr<MemorySecretStore> store;
    std::shared_ptr<RecordingNetwork> network;
    std::unique_ptr<SupabaseManager> manager;
    // The gateway's clock: the real time when the gateway was made, until a test moves it.
    PlenwickTest::TestClock clock{QDateTime::currentDateTimeUtc()};
    SupabaseManager *operator->() const { return manager.get(); }
};

// A gateway on the given configuration and secret store (a new one when null), its
// session restore awaited.
std::unique_ptr<Gateway> makeGateway(const BackendConfiguration &configuration,
                                     std::shared_ptr<MemorySecretStore> store = {});

// Runs a task to its end in a nested event loop; its exception is thrown here.
namespace detail {
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &error, bool &done)
{
    try {
        result = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
inline QCoro::Task<void> drive(QCoro::Task<void> task, std::exception_ptr &error, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
inline void spin(const bool &done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
}
} // namespace detail

// Waits in a nested event loop until the session restore that the gateway's
// constructor started has ended (signed in or not).
inline void awaitSessionRestore(const SupabaseManager &gateway)
{
    while (gateway.isRestoringSession())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
}

template <typename T>
T run(QCoro::Task<T> &&task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto driver = detail::drive<T>(std::move(task), result, error, done);
    detail::spin(done);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
inline void run(QCoro::Task<void> &&task)
{
    std::exception_ptr error;
    bool done = false;
    auto driver = detail::drive(std::move(task), error, done);
    detail::spin(done);
    if (error)
        std::rethrow_exception(error);
}

// The SupabaseError a task throws; nothing when it succeeds.
template <typename T>
std::optional<SupabaseError> errorOf(QCoro::Task<T> &&task)
{
    try {
        run(std::move(task));
    } catch (const SupabaseError &error) {
        return error;
    }
    return std::nullopt;
}

// An HS256 token signed with the local backend's secret.
QByteArray mintToken(const QByteArray &secret, const QJsonObject &claims);

} // namespace GatewayTest
