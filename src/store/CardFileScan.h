#pragma once

#include <cstddef>
#include <optional>
#include <utility>

// Finds, as a card file's bytes land in its buffer piece by piece, where the
// text of its top-level "imageData" string lies (from its first byte to its
// closing quote) when it can be taken as it stands: ASCII without escapes, as
// a picture's base64 text is. Each piece is checked right after it is read,
// while its bytes are still in the cache, so the picture's text is gone over
// once, not read from memory again after the whole file. Anything else leaves
// the whole document to the parser.
class CardFileScan
{
public:
    // Where the picture's text lies: [first, second), second at its closing quote.
    using PictureText = std::optional<std::pair<size_t, size_t>>;

    // The first `done` bytes of the file are in `json`. The bytes before the
    // picture (id, date, notes) are looked for in the first piece only: a scan
    // of them begins at the file's start each time.
    void landed(const char *json, size_t done);

    // Whether the first piece held the bytes before the picture; if not, the
    // whole document is to be looked at again once it is read.
    bool startFound() const { return m_begin.has_value(); }
    // Once every byte has landed.
    PictureText text() const { return m_text; }

    // The same, for bytes that are all there.
    static PictureText plainPictureText(const char *json, size_t size);

private:
    static std::optional<size_t> findPictureTextStart(const char *json, size_t size);

    std::optional<size_t> m_begin;
    size_t m_checked = 0; // the text from m_begin up to here is plain
    bool m_done = false;
    PictureText m_text;
};
