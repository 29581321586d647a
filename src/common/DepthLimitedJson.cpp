/*
 * Guards JSON parsing against deep nesting: parse first runs the quick byte scan nestsDeeperThan
 * and only passes text that clears it to QJsonDocument::fromJson, turning either refusal into an
 * error text.
 */
#include "DepthLimitedJson.h"

#include <QJsonParseError>
#include <cstring>

QString DepthLimitedJson::tooDeepText(int limit)
{
    return QStringLiteral("the JSON nests deeper than %1 levels").arg(limit);
}

bool DepthLimitedJson::nestsDeeperThan(QByteArrayView json, int limit)
{
    const char *p = json.data();
    const char *const end = p + json.size();
    int depth = 0;
    while (p < end) {
        const char c = *p++;
        switch (c) {
        case '[':
        case '{':
            // The scan stops at the first bracket that opens level limit + 1: with limit 2, "[[["
            // is refused at its third bracket.
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            // Unbalanced text is the parser's to refuse.
            if (depth > 0)
                --depth;
            break;
        case '"':
            // Skip to the closing quote: one not preceded by an odd run of
            // backslashes. Strings (a picture's text) are most of a document.
            for (;;) {
                const void *quote = std::memchr(p, '"', size_t(end - p));
                // A string that never closes ends the scan, and no bracket after its opening quote
                // is counted; the parser is left to judge the text.
                if (!quote)
                    return false;
                const char *q = static_cast<const char *>(quote);
                const char *b = q;
                while (b > p && b[-1] == '\\')
                    --b;
                p = q + 1;
                // The quote ends the string only after an even run of backslashes: in \" one
                // backslash escapes it and the search goes on, in \\" two escape each other and
                // the string ends.
                if ((q - b) % 2 == 0)
                    break;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

std::optional<QJsonDocument> DepthLimitedJson::parse(const QByteArray &json, QString *error, int limit)
{
    if (nestsDeeperThan(json, limit)) {
        if (error)
            *error = tooDeepText(limit);
        return std::nullopt;
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return std::nullopt;
    }
    return document;
}
