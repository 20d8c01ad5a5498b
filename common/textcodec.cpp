/*
 * Turns raw bytes in a known charset into UTF-8 text. Single-byte charsets go through one shared
 * loop that maps each byte of 0x80 and above through a 128-entry table, or keeps it as its own
 * value when there is no table. UTF-8 input is checked sequence by sequence by utf8SequenceLength,
 * which serves both utf8Cleaned and isValidUtf8. decodeBody reads the charset name with charsetOf
 * and picks the converter from it.
 */
#include "textcodec.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvalis {

namespace {

// Upper halves (0x80..0xFF) of the single-byte code pages; the lower half is ASCII.
constexpr char16_t kCp1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98 (0x98 unassigned)
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

constexpr char16_t kKoi8r[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,  // 80
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,  // 88
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,  // 90
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,  // 98
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556,  // A0
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,  // A8
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565,  // B0
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9,  // B8
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,  // C0
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,  // C8
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,  // D0
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,  // D8
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,  // E0
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,  // E8
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,  // F0
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,  // F8
};

constexpr char16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Writes one code point as 1 to 4 UTF-8 bytes, picked by its size. For example, 0x416 takes the
// two-byte branch: 0xC0 | (0x416 >> 6) gives 0xD0, and 0x80 | (0x416 & 0x3F) gives 0x96. Callers
// here only pass values below 0x10000, because the tables are char16_t.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The reserve only sizes the buffer. Table entries of 0x800 and above take three bytes each, so
// the string can still grow past it.
std::string singleByte(std::string_view bytes, const char16_t* upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes below 0x80 pass through as ASCII. Higher bytes index the table at b - 0x80. With no
  // table, each byte becomes the code point of the same value, which is what latin1ToUtf8 relies
  // on.
  for (unsigned char b : bytes) appendUtf8(out, b < 0x80 ? b : (upper ? upper[b - 0x80] : char32_t{b}));
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
std::size_t utf8SequenceLength(std::string_view s) {
  // s must not be empty, because b(0) is read without a size check. Both callers loop only while
  // bytes remain.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // cont checks bounds first, so a sequence cut off by the end of the input counts as invalid
  // rather than reading past it.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF never get here with a nonzero result: they are
  // continuation bytes, overlong two-byte leads, or leads above the Unicode range, and all fall
  // through to return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // b(1) is only read after cont(1) has confirmed that the byte exists.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Valid sequences pass through; each invalid byte becomes U+FFFD.
std::string utf8Cleaned(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Replaces exactly one byte per invalid step, then tries again at the next byte. For example,
  // the cut-off pair E2 82 yields two U+FFFD. E2 fails because its second continuation byte is
  // missing, and 82 alone is a stray continuation byte.
  while (!bytes.empty()) {
    std::size_t n = utf8SequenceLength(bytes);
    if (n == 0) {
      appendUtf8(out, kReplacement);
      n = 1;
    } else {
      out.append(bytes.data(), n);
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string asciiToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Any byte of 0x80 or above is outside US-ASCII and becomes U+FFFD, one per byte.
  for (unsigned char b : bytes) appendUtf8(out, b < 0x80 ? char32_t{b} : kReplacement);
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string charsetOf(std::string_view contentType) {
  // Parameters start after the first ';'. Text before it, the media type, is never read as a
  // parameter.
  std::size_t pos = contentType.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = contentType.substr(pos + 1);
    std::size_t next = rest.find(';');
    // next is relative to rest, and npos takes the parameter up to the end of the string.
    std::string_view param = trimmed(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lowerAscii(trimmed(param.substr(0, eq))) == "charset") {
      std::string_view value = trimmed(param.substr(eq + 1));
      // Only a value wrapped in a matching pair of double quotes loses its quotes. A lone quote
      // stays part of the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lowerAscii(value);
    }
    // pos + 1 + next turns next back into an offset in contentType, pointing at the following ';'.
    // npos ends the loop, so an empty result means no charset parameter was found.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decodeBody(std::string_view bytes, std::string_view contentType) {
  std::string charset = charsetOf(contentType);
  // charsetOf has already lower-cased the name, so "UTF-8" and "utf-8" compare the same here.
  if (charset == "utf-8" || charset == "utf8") return utf8Cleaned(bytes);
  if (charset == "us-ascii" || charset == "ascii") return asciiToUtf8(bytes);
  if (charset == "windows-1251" || charset == "cp1251" || charset == "x-cp1251") return cp1251ToUtf8(bytes);
  if (charset == "koi8-r" || charset == "koi8r") return koi8rToUtf8(bytes);
  // ISO-8859-1, a text type without a charset, no Content-Type at all and
  // any charset not listed above: one character per byte.
  return latin1ToUtf8(bytes);
}

bool isValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = utf8SequenceLength(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// A null table makes singleByte map bytes 0x80..0xFF to U+0080..U+00FF.
std::string latin1ToUtf8(std::string_view bytes) { return singleByte(bytes, nullptr); }
std::string cp1251ToUtf8(std::string_view bytes) { return singleByte(bytes, kCp1251); }
std::string koi8rToUtf8(std::string_view bytes) { return singleByte(bytes, kKoi8r); }
std::string cp437ToUtf8(std::string_view bytes) { return singleByte(bytes, kCp437); }

std::string ansiToUtf8(std::string_view bytes) {
#ifdef _WIN32
  if (bytes.empty()) return {};
  // The first call only measures the UTF-16 length. The second call fills a buffer of exactly that
  // size. The same two steps then run again for UTF-8.
  int wide = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), wide);
  // Passing the explicit length wide means no terminating NUL is counted, so out holds exactly the
  // converted bytes.
  int narrow = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(narrow), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), narrow, nullptr, nullptr);
  return out;
#else
  // Pure ASCII is valid UTF-8, so it is returned unchanged. Only input that fails the check is
  // read as windows-1251.
  return isValidUtf8(bytes) ? std::string(bytes) : cp1251ToUtf8(bytes);
#endif
}

}  // namespace korvalis
