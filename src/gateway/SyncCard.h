#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>
#include <optional>

// One row of "sync_cards": the uploaded copy of a weekly card. `id` is the card id,
// `timelineId` the local year id (never the shared row id).
struct SyncCard
{
    QUuid id;
    QUuid timelineId;
    qint64 week = 0; // week of year of timestamp, uploader's calendar
    qint64 year = 0; // calendar year of timestamp
    QDateTime timestamp;
    std::optional<QString> notes;
    std::optional<QByteArray> imageData; // base64 text of the JPEG bytes, as in the card file
    QUuid lastModifiedBy;
    QDateTime lastModified;

    // An absent notes or picture writes no key; the upsert writes null instead.
    QJsonObject toJson() const;
    // The upsert body, in parts to be sent one after another: toJson() with null
    // for an absent notes or picture, so that a removal reaches the backend.
    // Compact JSON with the same members as that object, made without widening
    // or re-escaping the picture text; the picture, most of it, is a part of its
    // own that shares the record's bytes (no copy is made).
    QList<QByteArray> upsertBodyParts() const;
    static SyncCard fromJson(const QJsonObject &object); // throws SupabaseError
    // The first 50 user-perceived characters of the notes, on one line, for a
    // log line ("No notes" without notes).
    QString notesHead() const;
};

Q_DECLARE_METATYPE(SyncCard)
