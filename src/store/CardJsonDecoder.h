#pragma once

#include "CardFileContent.h"
#include "CardFileScan.h"

#include <QByteArray>
#include <QString>
#include <optional>

// The card file's JSON, read value by value: the picture's text, most of a
// file, is not given to the parser but taken as it stands in the file's bytes.
// Thread-safe: each thread keeps its own parser.
class CardJsonDecoder
{
public:
    // Decodes a card from `size` bytes of JSON with at least
    // WholeFileRead::padding readable bytes after them. The picture's text is
    // found and checked in one pass (CardFileScan, given as `pictureText` when
    // the read has run it already), the document around it, with an empty
    // string in its place, is parsed, and the picture is the text as it
    // stands. With `readBuffer` (the buffer that holds the JSON, which the
    // caller gives up) a picture that fills most of it is that buffer itself,
    // cut down to the picture: no copy of megabytes is made.
    static std::optional<CardFileContent> decode(const char *json, size_t size, QString *error,
                                                 QByteArray *readBuffer = nullptr,
                                                 const CardFileScan::PictureText *pictureText = nullptr);

    // Lets go of this thread's parser when it has grown large.
    static void releaseLargeParser();
};
