// Byte-to-text decoding for the charsets the system meets. Text is UTF-8 inside.
#pragma once

#include <string>
#include <string_view>

namespace korvalis {

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charsetOf(std::string_view contentType);

// Decodes a reply body as HTTP does: the Content-Type's charset; a text/* type
// without one as ISO-8859-1; no Content-Type at all as one character per byte.
// Supported: UTF-8, ISO-8859-1 (latin1), US-ASCII, windows-1251, KOI8-R.
// An unknown charset is read one character per byte.
std::string decodeBody(std::string_view bytes, std::string_view contentType);

bool isValidUtf8(std::string_view bytes);
std::string latin1ToUtf8(std::string_view bytes);
std::string cp1251ToUtf8(std::string_view bytes);
std::string koi8rToUtf8(std::string_view bytes);
std::string cp437ToUtf8(std::string_view bytes);

// The system's ANSI code page: the real one on Windows; elsewhere UTF-8 when
// the bytes are valid UTF-8, windows-1251 otherwise.
std::string ansiToUtf8(std::string_view bytes);

}  // namespace korvalis
