/*
 * Checks renderUpdatePage against the updater's own parser. A valid page is split and parsed by
 * SplitInfoLines and ParseInfoLines and must return every field unchanged. Values the parser would
 * read differently must raise PublishError instead of producing a page. These include quotes, line
 * breaks, over-long text, malformed versions, non-HTTP links and client names with paths. goodPage
 * is the valid base that each case spoils in one field.
 */
#include "publisherror.h"
#include "updatepage.h"

#include "mxWebUpdate.h"

#include <gtest/gtest.h>

using namespace korvalis::publish;

namespace {

UpdatePage goodPage() {
  return {"Korvalis", "1.2.10", "http://127.0.0.1:18090/releases/korvalis-1.2.10.zip", "korvalis-1.2.10.zip",
          "-fast <x> & y"};
}

}  // namespace

TEST(UpdatePage, MetaLinesReadBackThroughTheEngine) {
  const std::string html = renderUpdatePage(goodPage());
  // Each META tag sits on its own line.
  EXPECT_NE(html.find("\n<META NAME=\"mxVersion\" CONTENT=\"1.2.10\">\n"), std::string::npos) << html;
  const auto fields = korvalis::ParseInfoLines(korvalis::SplitInfoLines(html), korvalis::TmxTagInfo{});
  EXPECT_EQ(fields.ProductName, "Korvalis");
  EXPECT_EQ(fields.ProductVersion, "1.2.10");
  EXPECT_EQ(fields.UpdateURL, "http://127.0.0.1:18090/releases/korvalis-1.2.10.zip");
  EXPECT_EQ(fields.ClientFileName, "korvalis-1.2.10.zip");
  EXPECT_EQ(fields.RunParameters, "-fast <x> & y");  // raw, not HTML-escaped
  EXPECT_EQ(fields.RedirectionURL, "");
}

TEST(UpdatePage, LongestReadableValueIsAcceptedWhole) {
  UpdatePage page = goodPage();
  // Exactly kMaxMetaValue characters must come back whole; one more is among the refused cases
  // below.
  page.runParameters = std::string(kMaxMetaValue, 'p');
  const auto fields =
      korvalis::ParseInfoLines(korvalis::SplitInfoLines(renderUpdatePage(page)), korvalis::TmxTagInfo{});
  EXPECT_EQ(fields.RunParameters, page.runParameters);
}

TEST(UpdatePage, RefusesValuesTheUpdaterWouldMisread) {
  struct Case {
    const char* what;
    void (*spoil)(UpdatePage&);
  };
  const Case cases[] = {
      {"quote in product", [](UpdatePage& p) { p.product = "Kor\"valis"; }},
      {"quote in parameters", [](UpdatePage& p) { p.runParameters = "a\"b"; }},
      {"line feed", [](UpdatePage& p) { p.product = "Kor\nvalis"; }},
      {"carriage return", [](UpdatePage& p) { p.runParameters = "a\rb"; }},
      {"too long", [](UpdatePage& p) { p.runParameters = std::string(kMaxMetaValue + 1, 'p'); }},
      {"empty product", [](UpdatePage& p) { p.product = ""; }},
      {"empty version", [](UpdatePage& p) { p.version = ""; }},
      {"letters in version", [](UpdatePage& p) { p.version = "1.2a"; }},
      {"trailing dot", [](UpdatePage& p) { p.version = "1.2."; }},
      {"relative download", [](UpdatePage& p) { p.download = "/releases/k.zip"; }},
      {"ftp download", [](UpdatePage& p) { p.download = "ftp://h/k.zip"; }},
      {"path in client name", [](UpdatePage& p) { p.clientFileName = "../Korvalis"; }},
      {"backslash in client name", [](UpdatePage& p) { p.clientFileName = "a\\b.zip"; }},
      {"dot-dot client name", [](UpdatePage& p) { p.clientFileName = ".."; }},
  };
  for (const Case& c : cases) {
    UpdatePage page = goodPage();
    c.spoil(page);
    // The case name is printed when that case does not throw.
    EXPECT_THROW(renderUpdatePage(page), PublishError) << c.what;
  }
}

TEST(UpdatePage, QuoteErrorSaysWhatIsWrong) {
  UpdatePage page = goodPage();
  page.product = "A\"B";
  try {
    renderUpdatePage(page);
    FAIL() << "accepted a double quote";
  } catch (const PublishError& e) {
    // The message names both the META field, mxProduct, and the problem.
    EXPECT_NE(std::string(e.what()).find("mxProduct holds a double quote"), std::string::npos) << e.what();
  }
}
