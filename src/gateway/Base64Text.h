#pragma once

#include <cstddef>

namespace Base64Text {

// Whether every byte is a base64 character (A-Z a-z 0-9 + / =), checked sixteen
// bytes at a time: a card's picture is megabytes of such text, and a table lookup
// a byte costs more than parsing or sending it.
bool isPlain(const char *data, std::size_t size);

} // namespace Base64Text
