/*
 * Checks the charset helpers. The three single-byte decoders are compared byte by byte with
 * glibc's iconv, then a set of known code points, Content-Type charset parsing, decodeBody's
 * choice of decoder, UTF-8 validation and the ANSI fallback. decodeBody is expected to use the
 * charset that charsetOf extracts, and to fall back to one code point per byte when the charset is
 * absent or unknown.
 */
#include "textcodec.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

using namespace korvalis;

namespace {

// One byte through glibc's iconv; empty when it has no mapping.
std::string iconvByte(const char* charset, unsigned char byte) {
  iconv_t cd = iconv_open("UTF-8", charset);
  // iconv_open signals failure with (iconv_t)-1; the returned text can never equal a real
  // decoding, so the comparison fails visibly.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv_open failed";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* inp = in;
  char* outp = out;
  size_t inLeft = 1, outLeft = sizeof out;
  // One input byte and up to eight output bytes; a byte without a mapping makes iconv return
  // (size_t)-1, which gives the empty result.
  size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return {};
  // Only the bytes actually produced: the buffer size minus the space left.
  return std::string(out, sizeof out - outLeft);
}

}  // namespace

// Every byte of the upper halves against glibc's tables.
TEST(TextCodec, SingleByteTablesMatchReference) {
  struct Table {
    const char* iconvName;
    std::string (*decode)(std::string_view);
  };
  for (const Table& t : {Table{"CP1251", cp1251ToUtf8}, Table{"KOI8-R", koi8rToUtf8}, Table{"IBM437", cp437ToUtf8}}) {
    // Only 0x80 to 0xFF are compared; the lower half is ASCII in all three tables.
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string expected = iconvByte(t.iconvName, static_cast<unsigned char>(b));
      if (expected.empty()) expected = "\xC2\x98";  // windows-1251 leaves 0x98 unassigned: kept as U+0098
      EXPECT_EQ(t.decode(std::string(1, static_cast<char>(b))), expected) << t.iconvName << " byte " << std::hex << b;
    }
  }
}

TEST(TextCodec, KnownCodePoints) {
  EXPECT_EQ(cp1251ToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(cp1251ToUtf8("\xA8\xB8\xB9\x88"), "Ёё№€");
  EXPECT_EQ(koi8rToUtf8("\xF0\xD2\xC9\xD7\xC5\xD4"), "Привет");
  EXPECT_EQ(koi8rToUtf8("\xB3\xA3\x80"), "Ёё─");
  EXPECT_EQ(cp437ToUtf8("\x80\x81\xE1\xC4\xFF"), "Çüß─\u00A0");
  EXPECT_EQ(latin1ToUtf8("caf\xE9\xFF"), "café\u00FF");
  EXPECT_EQ(cp1251ToUtf8("plain ascii\r\n"), "plain ascii\r\n");
}

TEST(TextCodec, CharsetOfContentType) {
  // The result is lowercased and unquoted; blanks around the name, the equals sign and the value
  // are dropped, and the parameter name matches in any case.
  EXPECT_EQ(charsetOf("text/html; charset=UTF-8"), "utf-8");
  EXPECT_EQ(charsetOf("text/html;charset=\"Windows-1251\""), "windows-1251");
  EXPECT_EQ(charsetOf("text/plain; format=flowed; Charset = koi8-r "), "koi8-r");
  EXPECT_EQ(charsetOf("text/html"), "");
  // No charset parameter, or no Content-Type at all, gives an empty string.
  EXPECT_EQ(charsetOf(""), "");
}

TEST(TextCodec, DecodeBodyByContentType) {
  const std::string cyr1251 = "\xCF\xF0\xE8";  // "При" in windows-1251
  struct Case {
    std::string contentType;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"text/html; charset=utf-8", "При\r\n", "При\r\n"},
      {"text/html; charset=utf-8", "a\xFF" "b", "a\uFFFDb"},  // invalid byte replaced, rest kept
      {"text/html; charset=ISO-8859-1", "\xE9", "é"},
      {"text/plain; charset=latin1", "\xE9", "é"},
      {"text/html; charset=us-ascii", "OK\x80", "OK\uFFFD"},
      {"text/html; charset=windows-1251", cyr1251, "При"},
      {"text/html; charset=cp1251", cyr1251, "При"},
      {"text/html; charset=KOI8-R", "\xF0\xD2\xC9", "При"},
      {"text/html", "\xCF\xF0", "Ïð"},                    // text type, no charset: ISO-8859-1
      {"", "\xCF\xF0", "Ïð"},                             // no Content-Type: one character per byte
      {"text/html; charset=x-unknown", "\xCF\xF0", "Ïð"},  // unknown charset: one character per byte
      {"text/plain", " OK \r\n", " OK \r\n"},             // nothing trimmed
      {"text/plain", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // decodeBody takes the bytes first and the Content-Type second.
  for (const auto& c : cases)
    EXPECT_EQ(decodeBody(c.bytes, c.contentType), c.expected) << "Content-Type: " << c.contentType;
}

TEST(TextCodec, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("Привет \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xD0"));              // truncated
  EXPECT_FALSE(isValidUtf8("\xCF\xF0\xE8"));      // windows-1251 text
}

TEST(TextCodec, AnsiFallsBackToWindows1251) {
  // Text that is already valid UTF-8 passes unchanged; otherwise the bytes are read as
  // windows-1251.
  EXPECT_EQ(ansiToUtf8("Привет"), "Привет");
  EXPECT_EQ(ansiToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
}
