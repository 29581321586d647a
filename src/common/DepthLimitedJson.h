#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <optional>

// JSON from outside the program (card and week files, metadata, backend
// answers) may nest arrays and objects arbitrarily deep; a reader that recurses
// into them would run out of stack. Every such reader refuses documents that
// nest deeper than maxDepth.
class DepthLimitedJson
{
public:
    // Far beyond anything the program writes or the backend sends (a handful of
    // levels), far below what a reader's recursion can take.
    static constexpr int maxDepth = 512;

    // The error text of a document that nests too deep.
    static QString tooDeepText(int limit = maxDepth);

    // Whether arrays and objects nest deeper than `limit` anywhere in `json`
    // (brackets inside strings do not count). A quick scan: says nothing else
    // about whether the text is valid JSON.
    static bool nestsDeeperThan(QByteArrayView json, int limit = maxDepth);

    // QJsonDocument::fromJson, refusing too deep documents first. On failure
    // nothing, with the reason (and the offset, where the parser gives one) in
    // `error`.
    static std::optional<QJsonDocument> parse(const QByteArray &json, QString *error = nullptr, int limit = maxDepth);
};
