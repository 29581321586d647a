/*
 * Turns a palette text into an opaque QColor. colorFromHex trims characters that are not letters,
 * digits or marks from both ends, then reads a leading hexadecimal number with scanHex. Only when
 * the trimmed text is six user-perceived characters long is that number split into red, green and
 * blue bytes; any other length returns a fixed fallback colour.
 */
#include "ColorFromHex.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <limits>

namespace {

bool isAlphanumeric(QChar c)
{
    // Marks count as alphanumeric, so trimming stops at a combining mark instead of cutting it off
    // the letter it belongs to.
    return c.isLetterOrNumber() || c.isMark();
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Reads a hexadecimal number from the start of the text, the way a hexadecimal
// scanner does: an optional "0x" prefix, then as many hexadecimal digits as there
// are. Nothing readable gives 0; a value too large for 64 bits saturates.
quint64 scanHex(QStringView text)
{
    qsizetype i = 0;
    // The prefix is skipped only when a hex digit follows it, so "0x" alone or "0xg" reads as the
    // single digit 0.
    if (text.size() > 2 && text[0] == QLatin1Char('0') && (text[1] == QLatin1Char('x') || text[1] == QLatin1Char('X'))
        && hexDigit(text[2]) >= 0)
        i = 2;
    quint64 value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0)
            break;
        // Past max >> 4, the next shift would push set bits out of the 64 bits.
        if (value > (std::numeric_limits<quint64>::max() >> 4))
            overflow = true;
        value = (value << 4) | quint64(digit);
    }
    return overflow ? std::numeric_limits<quint64>::max() : value;
}

int graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

QColor colorFromHex(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && !isAlphanumeric(text[begin]))
        ++begin;
    while (end > begin && !isAlphanumeric(text[end - 1]))
        --end;
    const QString trimmed = text.mid(begin, end - begin).toString();

    const quint64 value = scanHex(trimmed);
    // Counts graphemes, not code units. "#CCE4EF" trims to "CCE4EF", six graphemes, value
    // 0xCCE4EF, so red is 0xCC = 204 and 204/255 = 0.8. "0x12ab" also has six and reads 0x12AB,
    // giving red 0, green 0x12 and blue 0xAB.
    if (graphemeCount(trimmed) == 6) {
        return QColor::fromRgbF(float(((value >> 16) & 0xFF) / 255.0), float(((value >> 8) & 0xFF) / 255.0),
                                float((value & 0xFF) / 255.0), 1.0f);
    }
    return QColor::fromRgbF(float(1 / 255.0), float(1 / 255.0), 0.0f, 1.0f);
}
