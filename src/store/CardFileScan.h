#pragma once

#include <cstddef>
#include <optional>
#include <utility>

// Finds, as a card file's pieces land in its buffer one after another, where
// the text of its top-level "imageData" string lies (from its first byte to
// its closing quote) when it can be taken as it stands: ASCII without escapes,
// as a picture's base64 text is. Each piece is checked as it is copied into
// the buffer, so the picture's text is gone over once, and the fresh memory it
// lands in is only written, not read again to be checked. Anything else
// leaves the whole document to the parser.
class CardFileScan
{
public:
    // Where the picture's text lies: [first, second), second at its closing quote.
    using PictureText = std::optional<std::pair<size_t, size_t>>;

    // Copies a piece of the file (`size` bytes at `piece`) to `json` + `at`,
    // right after the pieces before it, and looks at it. The bytes before the
    // picture (id, date, notes) are looked for in the first piece only.
    void landed(char *json, size_t at, const char *piece, size_t size);

    // Whether the first piece held the bytes before the picture; if not, the
    // whole document is to be looked at again once it is read.
    bool startFound() const { return m_begin.has_value(); }
    // Once every byte has landed.
    PictureText text() const { return m_text; }

    // The same, for bytes that are all there.
    static PictureText plainPictureText(const char *json, size_t size);

private:
    static std::optional<size_t> findPictureTextStart(const char *json, size_t size);
    // Looks at the file's first `done` bytes, which are in `json`.
    void lookFromStart(const char *json, size_t done);
    // The picture's text is plain up to `plainEnd` of the `done` bytes landed.
    void plainUpTo(const char *json, size_t done, size_t plainEnd);

    std::optional<size_t> m_begin;
    bool m_done = false;
    PictureText m_text;
};
