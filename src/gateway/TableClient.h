#pragma once

#include "QueryEncoding.h"

#include "BackendHttp.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>


// The table API (/rest/v1): select, insert, upsert, update, delete and rpc with
// eq / gt / in / ilike filters. Every call returns the answer's body for the caller to
// decode; an error answer throws SupabaseError (BackendErrors::fromTableAnswer).
// bearer: the user's access token, or empty for anonymous calls.
class TableClient
{
public:
    explicit TableClient(BackendHttp &http);

    using Filters = QList<QueryEncoding::Parameter>;
    enum class Return { minimal, representation };

    static QueryEncoding::Parameter eq(const QString &column, const QString &value);
    static QueryEncoding::Parameter in(const QString &column, const QStringList &values);
    static QueryEncoding::Parameter gt(const QString &column, const QString &value);
    // Nothing when the value cannot be matched literally (it holds '*').
    static std::optional<QueryEncoding::Parameter> ilike(const QString &column, const QString &literal);

    // answerLimit: the largest answer taken (nothing: the transport's own limit).
    QCoro::Task<QByteArray> select(QString table, Filters filters, QByteArray bearer,
                                   std::optional<qint64> answerLimit = std::nullopt);
    QCoro::Task<QByteArray> insert(QString table, QByteArray body, Return returning, QByteArray bearer);
    QCoro::Task<QByteArray> upsert(QString table, RequestBody body, QString onConflict, Return returning,
                                   QByteArray bearer);
    QCoro::Task<QByteArray> update(QString table, Filters filters, QByteArray body, Return returning,
                                   QByteArray bearer);
    QCoro::Task<QByteArray> remove(QString table, Filters filters, Return returning, QByteArray bearer);
    QCoro::Task<QByteArray> rpc(QString function, QByteArray body, QByteArray bearer);

private:
    QCoro::Task<QByteArray> call(QByteArray method, QString what, QString path, Filters query,
                                 QList<QPair<QByteArray, QByteArray>> headers, std::optional<RequestBody> body,
                                 QByteArray bearer, std::optional<qint64> answerLimit = std::nullopt);
    BackendHttp &m_http;
};
