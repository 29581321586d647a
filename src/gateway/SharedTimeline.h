#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUuid>
#include <optional>

// One row of "shared_timelines": a shared year. Equal, and hashed, by the row id
// alone. Three ids must not be confused: `id` is the row id, `timelineId` the
// local year id (FileTimeline::id, also SyncCard::timelineId).
struct SharedTimeline
{
    QUuid id;
    QUuid timelineId;
    QString name;
    qint64 year = 0;
    QString language; // "en", "da" or "ca"
    QUuid ownerId;
    bool isPublic = false;
    std::optional<QString> shareCode; // 8 of A-Z0-9, absent until generated
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const SharedTimeline &other) const { return id == other.id; }

    // Coding of the row; an absent share code writes no key. fromJson throws
    // SupabaseError(invalidResponse) for a missing key, a wrong type, a bad UUID or date.
    QJsonObject toJson() const;
    static SharedTimeline fromJson(const QJsonObject &object);
};

inline size_t qHash(const SharedTimeline &timeline, size_t seed = 0)
{
    return qHash(timeline.id, seed);
}

Q_DECLARE_METATYPE(SharedTimeline)
