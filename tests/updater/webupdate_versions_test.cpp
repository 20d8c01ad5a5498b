// Version comparison by each rule, and the one NoUpdateFound per not-newer result.
#include <gtest/gtest.h>

#include "mxWebUpdate.h"

using namespace korvalis;

namespace {

// One table row: the rule, the installed and offered strings, and whether the offered one counts
// as newer.
struct Triple {
  TmxVersionFormat format;
  std::string installed, offered;
  bool newer;
};

// vfStandard compares dot-separated numbers one component at a time, reading only as many as the
// installed string has. So "1.2" against "1.10" is newer (10 > 2), but against "1.2.1" it is not.
// vfString compares the whole strings ordinally by UTF-16 unit. vfNumber reads each string as one
// number. Commas, extra dots, trailing blanks, inf, nan, hex and out-of-range values give
// not-newer.
const Triple kTriples[] = {
    {vfStandard, "1.2", "1.10", true},
    {vfStandard, "1.2", "1.2.1", false},  // components beyond the installed ones are not read
    {vfStandard, "1.3.1", "1.3", false},
    {vfStandard, "1.2.0", "1.2.1", true},
    {vfStandard, "2.1", "2", false},
    {vfStandard, "0.1", "1", true},
    {vfStandard, "1.2", "1.2", false},
    {vfStandard, "1.x", "1.0", false},  // letters count as 0
    {vfStandard, "1.0", "1.x", false},
    {vfStandard, "1.x", "1.1", true},
    {vfStandard, "", "1", true},
    {vfStandard, "", "", false},
    {vfStandard, "1.99999999999", "1.5", true},  // overflow counts as 0
    {vfStandard, "1..2", "1.0.3", true},
    {vfStandard, "2", "10", true},
    {vfString, "1.9", "1.10", false},
    {vfString, "1.0", "1.0a", true},
    {vfString, "1.0", "1.0", false},
    {vfString, "a", "B", false},  // case-sensitive, ordinal
    {vfString, "1.0a", "1.0", false},
    // UTF-16 order: U+FF21 sorts after a surrogate pair's first unit, unlike in code points
    {vfString, "\xF0\x9F\x98\x80", "\xEF\xBC\xA1", true},
    {vfNumber, "1.5", "1.6", true},
    {vfNumber, "1.5", "1.50", false},
    {vfNumber, "1,5", "2", false},
    {vfNumber, "1", "2,5", false},
    {vfNumber, "1.2.3", "2", false},
    {vfNumber, "1", "1.2.3", false},
    {vfNumber, " 1", "2", true},
    {vfNumber, "1", " 2", true},
    {vfNumber, "1 ", "2", false},
    {vfNumber, "1", "2 ", false},
    {vfNumber, "", "2", false},
    {vfNumber, "-1", "+0.5", true},
    {vfNumber, "1e1", "11", true},
    {vfNumber, ".5", "0.6", true},
    {vfNumber, "1", "inf", false},
    {vfNumber, "1", "nan", false},
    {vfNumber, "1", "+-2", false},
    {vfNumber, "1", "0x10", false},
    {vfNumber, "1", "1e999", false},
};

// Counts DoNoUpdateFound calls and then forwards to the base implementation, so the handler count
// can be checked alongside this one.
class NoUpdateCounter : public TmxWebUpdate {
 public:
  int noUpdateFound = 0;

 protected:
  void DoNoUpdateFound() override {
    ++noUpdateFound;
    TmxWebUpdate::DoNoUpdateFound();
  }
};

}  // namespace

// For each row, the free CompareVersions and the engine's IsNewerVersion must agree. The engine
// must raise the no-update event exactly once when the result is not newer, and never when it is.
// A new engine per row keeps the counts separate.
TEST(IsNewerVersion, TriplesPerRuleFireNoUpdateFoundExactlyWhenNotNewer) {
  for (const auto& t : kTriples) {
    SCOPED_TRACE("format " + std::to_string(t.format) + ": '" + t.installed + "' against '" + t.offered + "'");
    EXPECT_EQ(CompareVersions(t.installed, t.offered, t.format), t.newer);

    NoUpdateCounter engine;
    int handlerCalls = 0;
    engine.OnNoUpdateFound = [&](TmxWebUpdate&) { ++handlerCalls; };
    EXPECT_EQ(engine.IsNewerVersion(t.installed, t.offered, t.format), t.newer);
    EXPECT_EQ(engine.noUpdateFound, t.newer ? 0 : 1);
    EXPECT_EQ(handlerCalls, t.newer ? 0 : 1);
  }
}
