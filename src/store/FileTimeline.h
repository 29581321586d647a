#pragma once

#include "CardFileContent.h"
#include "SupportedLanguage.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

// One year ("timeline") in memory. Equality and hashing use the id alone.
struct FileTimeline
{
    QUuid id;     // equal to the id in the year's metadata file
    QString name; // the year folder's name
    QString path; // absolute path of the year folder
    int year = 0; // the calendar year the cards belong to
    SupportedLanguage language = SupportedLanguage::English;
    QList<CardFileContent> cards; // always empty; shown cards live in the store
    qint32 displayOrder = 0;

    bool operator==(const FileTimeline &other) const { return id == other.id; }
};

inline size_t qHash(const FileTimeline &timeline, size_t seed = 0)
{
    return qHash(timeline.id, seed);
}

Q_DECLARE_METATYPE(FileTimeline)
