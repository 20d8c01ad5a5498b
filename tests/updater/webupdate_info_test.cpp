// Reading the update info page: line splitting, CONTENT values, META names.
#include <gtest/gtest.h>

#include "mxWebUpdate.h"

using namespace korvalis;

namespace {

// Builds one META element with upper-case NAME and CONTENT and double-quoted values, the form the
// parser tests treat as well formed.
std::string metaLine(const std::string& name, const std::string& value) {
  return "<META NAME=\"" + name + "\" CONTENT=\"" + value + "\">";
}

}  // namespace

// CR LF counts as one break, and a lone CR or LF each end a line, so "a\r\r\nb" yields an empty
// middle line. A break at the very end adds no empty last line. An embedded NUL ends the body,
// which is why that case is built with an explicit length of 7.
TEST(InfoLines, SplitsAtEveryLineBreakAndStopsAtNul) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},
      // windows-1251 when the bytes are not UTF-8
      {"\xcf\xf0\xe8\xe2\xe5\xf2", {"Привет"}},
      {"Привет\nмир", {"Привет", "мир"}},
  };
  // The body is streamed into the failure message, so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(SplitInfoLines(c.body), c.lines) << c.body;
}

// The table expects CONTENT to be found case-insensitively anywhere on the line, even before META
// NAME. Only the first CONTENT on a line is read. A value that never meets a closing double quote
// comes back empty.
TEST(InfoLines, ExtractContentTable) {
  // v254 and v255 bracket the length limit: 254 characters come back whole, while 255 come back
  // empty.
  const std::string v254(254, 'v');
  const std::string v255(255, 'v');
  std::string cyr254;
  // Each "ж" takes two UTF-8 bytes, so cyr254 is 508 bytes but 254 characters, and the table
  // expects it to pass the same limit as v254.
  for (int i = 0; i < 254; ++i) cyr254 += "ж";
  struct Case {
    std::string line, value;
  } cases[] = {
      {metaLine("mxVersion", "1.0"), "1.0"},
      {"<META NAME=\"x\" content=\"low\">", "low"},
      {"<meta name=\"x\" CoNtEnT=\"mixed\">", "mixed"},
      {"CONTENT=\"before\" <META NAME=\"x\">", "before"},
      {"<META NAME=\"x\" CONTENT='single'>", ""},  // the opening quote is skipped, no closing one
      {"<META NAME=\"x\" CONTENT=>", ""},
      {"<META NAME=\"x\">", ""},
      {"<META NAME=\"x\" CONTENT=\"" + v254 + "\">", v254},
      {"<META NAME=\"x\" CONTENT=\"" + v255 + "\">", ""},
      // characters, not bytes: 254 Cyrillic letters are still one value
      {"<META NAME=\"x\" CONTENT=\"" + cyr254 + "\">", cyr254},
      {"<META NAME=\"x\" CONTENT=\"Привет\">", "Привет"},
      // the character after CONTENT= is skipped whatever it is
      {"<META NAME=\"x\" CONTENT=ЖBody\">", "Body"},
      {"<META NAME=\"a\" CONTENT=\"1\"><META NAME=\"b\" CONTENT=\"2\">", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractContent(c.line), c.value) << c.line;
}

// Every tag of a default TmxTagInfo is filled from the line whose META NAME matches it. The lines
// with no META NAME around them change nothing.
TEST(ParseInfo, FillsFieldsFromTheirTags) {
  std::vector<std::string> lines = {
      "<html><head>",
      metaLine("mxProduct", "Korvalis"),
      metaLine("mxVersion", "1.2"),
      metaLine("mxDownload", "http://h/p.zip"),
      metaLine("mxClientSideName", "p.zip"),
      metaLine("mxRedirection", "http://h/next"),
      metaLine("mxRunParameters", "/quiet"),
      metaLine("mxAuthor", "Автор"),
      metaLine("mxEmail", "a@b.c"),
      "</head><body>text</body></html>",
  };
  // The default TmxTagInfo supplies the names the META lines above use, such as mxVersion.
  TmxInfoFields f = ParseInfoLines(lines, TmxTagInfo{});
  EXPECT_EQ(f.ProductName, "Korvalis");
  EXPECT_EQ(f.ProductVersion, "1.2");
  EXPECT_EQ(f.UpdateURL, "http://h/p.zip");
  EXPECT_EQ(f.ClientFileName, "p.zip");
  EXPECT_EQ(f.RedirectionURL, "http://h/next");
  EXPECT_EQ(f.RunParameters, "/quiet");
  EXPECT_EQ(f.Author, "Автор");
  EXPECT_EQ(f.EMail, "a@b.c");
}

// A line counts only when it holds "META NAME" in upper case. The name begins two characters
// further on, whatever those are, and runs to the next double quote. With two elements on one line
// only the first name is matched, and it gets the first CONTENT, so the order decides.
TEST(ParseInfo, LineRulesTable) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // Each case checks ProductVersion, and also that ProductName stays empty, so no case fills a
    // field it does not name.
    std::string version;  // the mxVersion field afterwards
  } cases[] = {
      {"empty page", {}, ""},
      {"no META NAME line", {"<html>", "<meta name=\"mxVersion\" content=\"1\">"}, ""},
      {"mixed-case META NAME", {"<Meta Name=\"mxVersion\" CONTENT=\"1\">"}, ""},
      {"upper META NAME, lower content", {"<META NAME=\"mxVersion\" content=\"2\">"}, "2"},
      {"two META elements on a line", {metaLine("mxAuthor", "x") + metaLine("mxVersion", "3")}, ""},
      {"first of two elements named", {metaLine("mxVersion", "3") + metaLine("mxAuthor", "x")}, "3"},
      {"later line wins", {metaLine("mxVersion", "1"), metaLine("mxVersion", "4")}, "4"},
      {"blank before equals sign", {"<META NAME =\"mxVersion\" CONTENT=\"5\">"}, ""},
      {"single quotes", {"<META NAME='mxVersion' CONTENT='6'>"}, ""},
      {"name without closing quote", {"<META NAME=\"mxVersion CONTENT=7>"}, ""},
      {"any two characters before the name", {"<META NAME:'mxVersion\" CONTENT=\"8\">"}, "8"},
      {"name matches only exactly", {metaLine("MXVERSION", "9"), metaLine("mxVersion2", "9")}, ""},
  };
  for (const auto& c : cases) {
    TmxInfoFields f = ParseInfoLines(c.lines, TmxTagInfo{});
    EXPECT_EQ(f.ProductVersion, c.version) << c.what;
    EXPECT_EQ(f.ProductName, "") << c.what;
  }
}

// Tag names come from the caller's TmxTagInfo, so once Version is renamed, mxVersion matches
// nothing. The later "9" line therefore leaves both fields at "2.0".
TEST(ParseInfo, HostTagNamesAndSharedNames) {
  TmxTagInfo tags;
  tags.Version = "ver";
  tags.Author = "ver";  // two tags with one name both get the value
  TmxInfoFields f = ParseInfoLines({metaLine("ver", "2.0"), metaLine("mxVersion", "9")}, tags);
  EXPECT_EQ(f.ProductVersion, "2.0");
  EXPECT_EQ(f.Author, "2.0");

  // A name without its closing quote reads as empty and then matches an empty tag name.
  tags.ProductName = "";
  f = ParseInfoLines({"<META NAME=\"unterminated CONTENT=\"x\">"}, tags);
  EXPECT_EQ(f.ProductName, "");
  // A 300-character name is also expected to match the empty ProductName and hand over its
  // CONTENT, so it too reads as empty.
  f = ParseInfoLines({"<META NAME=\"" + std::string(300, 'n') + "\" CONTENT=\"long\">"}, tags);
  EXPECT_EQ(f.ProductName, "long");
}

TEST(ProductInfo, UrlRule) {
  struct Case {
    std::string written, read;
  } cases[] = {
      {"", "http://"},
      {"HTTP://Host/webupdate.php", "HTTP://Host/webupdate.php"},
      {"hTtP://h", "hTtP://h"},
      {"https://h/x", "https://h/x"},
      {"HTTPS://h/x", "HTTPS://h/x"},
      {"127.0.0.1:8080/webupdate.php", "http://127.0.0.1:8080/webupdate.php"},
      {"ftp://h/x", "http://ftp://h/x"},
      {"http:/h", "http://http:/h"},
  };
  // A fresh TmxProductInfo already reads back as the bare prefix, version "1.0" and the standard
  // version format.
  TmxProductInfo info;
  EXPECT_EQ(info.URL(), "http://");
  EXPECT_EQ(info.Version(), "1.0");
  EXPECT_EQ(info.VersionFormat(), vfStandard);
  for (const auto& c : cases) {
    info.SetURL(c.written);
    EXPECT_EQ(info.URL(), c.read) << c.written;
  }
}

// SetVersion is accepted, but the engine keeps reporting its fixed "1.21".
TEST(Engine, InitialStateAndOwnVersion) {
  TmxWebUpdate engine;
  EXPECT_EQ(engine.Version(), "1.21");
  engine.SetVersion("9.9");
  EXPECT_EQ(engine.Version(), "1.21");
  EXPECT_EQ(engine.Options(), (TmxUpdateOptions{uoRunUpdate, uoTerminate}));
  // bits() packs the option set, so these two default options take the two lowest bits.
  EXPECT_EQ(engine.Options().bits(), 0b011);
  EXPECT_EQ(engine.HTTPPort(), 80u);
  EXPECT_FALSE(engine.Active());
  EXPECT_EQ(engine.RedirectionURL(), "");
  EXPECT_EQ(engine.InfoCaption().OkButton, "&OK");
  EXPECT_EQ(engine.InfoCaption().CancelButton, "&Cancel");
  EXPECT_EQ(engine.InfoCaption().CheckForUpdate, "C&heck for updates in the future");
  EXPECT_EQ(engine.TagInfo().ClientFileName, "mxClientSideName");
}
