#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QUuid>
#include <optional>

// One weekly card, and the content of one card file. Two cards are the same card
// when their ids are equal, whatever else they hold.
struct CardFileContent
{
    QUuid id;
    QDateTime timestamp; // decides the card's week
    std::optional<QString> notes;
    std::optional<QByteArray> imageData; // base64 text of the JPEG bytes, kept as bytes

    bool operator==(const CardFileContent &other) const { return id == other.id; }
};

inline size_t qHash(const CardFileContent &card, size_t seed = 0)
{
    return qHash(card.id, seed);
}

Q_DECLARE_METATYPE(CardFileContent)
