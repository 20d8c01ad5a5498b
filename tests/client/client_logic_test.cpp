// Qt-free rules of the client.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "arguments.h"
#include "downloadstatus.h"
#include "newwindowtarget.h"
#include "reloadthrottle.h"

using namespace korvalis::client;
using namespace std::chrono_literals;

// The program name is dropped and every later argument is kept in order, including the empty one.
// Four argv entries therefore give three arguments.
TEST(ClientArguments, KeepsEveryArgumentAfterTheProgramName) {
  const char* argv[] = {"Korvalis", "10.0.0.1:8080", "site.example", ""};
  const CommandLine line = readCommandLine(4, argv);
  EXPECT_FALSE(line.engineChild);
  EXPECT_EQ(line.arguments, (std::vector<std::string>{"10.0.0.1:8080", "site.example", ""}));
}

// An argument starting with "--type=", at any position, marks a child started by the engine.
// Starting with "-type=" or a prefix such as "x--type=" does not.
TEST(ClientArguments, TypeSwitchAnywhereMarksAnEngineChild) {
  for (const char* sw : {"--type=renderer", "--type=gpu-process", "--type="}) {
    const char* first[] = {"Korvalis", sw};
    const char* later[] = {"Korvalis", "host", sw};
    EXPECT_TRUE(readCommandLine(2, first).engineChild) << sw;
    EXPECT_TRUE(readCommandLine(3, later).engineChild) << sw;
  }
  const char* lookalike[] = {"Korvalis", "-type=renderer", "x--type=renderer"};
  EXPECT_FALSE(readCommandLine(3, lookalike).engineChild);
}

// engineArguments is given only the program path. No user argument, such as a renderer command
// prefix or "--no-sandbox", may appear inside any engine argument.
TEST(ClientArguments, EngineArgvHoldsNothingFromTheCommandLine) {
  const char* argv[] = {"/opt/k/Korvalis", "--renderer-cmd-prefix=touch /tmp/owned", "--no-sandbox"};
  const CommandLine line = readCommandLine(3, argv);
  const auto engine = engineArguments(argv[0]);
  ASSERT_FALSE(engine.empty());
  EXPECT_EQ(engine.front(), "/opt/k/Korvalis");
  EXPECT_EQ(engine, (std::vector<std::string>{"/opt/k/Korvalis", "--webEngineArgs", "--log-level=2"}));
  for (const auto& arg : line.arguments)
    for (const auto& e : engine) EXPECT_EQ(e.find(arg), std::string::npos) << e;
}

// 250 of 1000 gives 25% whatever the previous text was. 999 gives 99% because the percentage
// rounds down, and 1500 is capped at 100%. For 4e18 of 8e18, multiplying by 100 first would exceed
// 64 bits, yet the result must read 50%. A total of -1 keeps the previous text, a total of 0 gives
// empty, and a stopped download always gives empty.
TEST(DownloadStatus, FollowsProgressAndEmptiesWhenStopped) {
  struct Case {
    DownloadProgress progress;
    const char* previous;
    const char* expected;
  } cases[] = {
      {{true, 0, 1000}, "", "0%"},
      {{true, 250, 1000}, "10%", "25%"},
      {{true, 999, 1000}, "", "99%"},  // rounds down: 100% only when complete
      {{true, 1000, 1000}, "", "100%"},
      {{true, 1500, 1000}, "", "100%"},   // more than announced
      {{true, 4'000'000'000'000'000'000, 8'000'000'000'000'000'000}, "", "50%"},  // no overflow
      {{true, 500, -1}, "37%", "37%"},   // unknown total keeps the last value
      {{true, 500, 0}, "", ""},
      {{false, 1000, 1000}, "100%", ""},  // completed
      {{false, 10, 1000}, "1%", ""},      // cancelled or interrupted
  };
  for (const auto& c : cases)
    EXPECT_EQ(downloadStatusText(c.progress, c.previous), c.expected)
        << c.progress.receivedBytes << "/" << c.progress.totalBytes;
}

// The window is 10 s. A crash at t0 reloads at once, and one at t0+3 waits 7 s, reloading at
// t0+10. Crashes at t0+5 and t0+9 return nullopt because a reload is already pending. A crash at
// t0+12 is 2 s after that reload, so it waits 8 s; at t0+60 the delay is zero.
TEST(ReloadThrottle, AtMostOneReloadPerWindow) {
  ReloadThrottle throttle(10s);
  const auto t0 = ReloadThrottle::Clock::time_point{} + 100s;
  EXPECT_EQ(throttle.schedule(t0), ReloadThrottle::Clock::duration::zero());
  // A second crash 3 s later waits for the end of the window...
  EXPECT_EQ(throttle.schedule(t0 + 3s), std::optional<ReloadThrottle::Clock::duration>(7s));
  // ...and further crashes before then add nothing.
  EXPECT_EQ(throttle.schedule(t0 + 5s), std::nullopt);
  EXPECT_EQ(throttle.schedule(t0 + 9s), std::nullopt);
  // After the deferred reload at t0+10 the next window starts from it.
  EXPECT_EQ(throttle.schedule(t0 + 12s), std::optional<ReloadThrottle::Clock::duration>(8s));
  // A crash long after the last reload reloads at once.
  EXPECT_EQ(throttle.schedule(t0 + 60s), ReloadThrottle::Clock::duration::zero());
}

// An empty scheme, as for a relative URL, opens a pop-up like http does. File, javascript and
// engine-internal schemes open nothing.
TEST(NewWindowTarget, WebSchemesPopUpOthersGoToTheSystemLocalOnesNowhere) {
  for (const char* s : {"", "http", "https", "about", "blob", "data"})
    EXPECT_EQ(newWindowTarget(s), NewWindowTarget::PopUp) << s;
  for (const char* s : {"mailto", "tel", "skype", "steam", "magnet"})
    EXPECT_EQ(newWindowTarget(s), NewWindowTarget::SystemHandler) << s;
  for (const char* s : {"file", "javascript", "chrome", "view-source", "qrc", "filesystem"})
    EXPECT_EQ(newWindowTarget(s), NewWindowTarget::Nothing) << s;
}
