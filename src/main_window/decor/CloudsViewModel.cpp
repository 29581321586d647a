/*
 * Builds the eight clouds from a static table, in drawing order, with fresh random ids for each
 * model made.
 */
#include "CloudsViewModel.h"

CloudsViewModel::CloudsViewModel()
{
    struct Entry
    {
        const char *name;
        qreal yOffset;
        double initialDelay;
    };
    // Each row: picture name, vertical offset in points, first delay in seconds.
    static const Entry entries[] = {
        {"Cloud_1", -400, 5}, {"Cloud_5", -250, 20}, {"Cloud_2", -100, 0}, {"Cloud_3", -50, 14},
        {"Cloud_7", 10, 22},  {"Cloud_6", 150, 18},  {"Cloud_8", 350, 8},  {"Cloud_4", 500, 16},
    };
    m_clouds.reserve(std::size(entries));
    for (const Entry &entry : entries)
        m_clouds.push_back({QUuid::createUuid(), QString::fromLatin1(entry.name), entry.yOffset, entry.initialDelay});
}
