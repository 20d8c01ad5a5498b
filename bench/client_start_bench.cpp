// Cold start of the game client to the game page's load, and peak memory of
// its process tree, side by side with a minimal Qt WebEngine browser loading
// the same address. Run by hand:  client_start_bench [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One launch's result: seconds from before the fork until the page's load was seen, and the
// highest proportional memory sampled over the process tree, in MiB. On failure, `failure` holds a
// readable reason, and `ok` is set only when the load was seen.
struct Run {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
  std::string failure;
};

// Processes come and go while /proc is read; a vanished one is skipped.
std::string readProcFile(const fs::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Collects the root and all of its descendants by scanning /proc for processes whose parent is
// already in the set. Whole passes repeat until one adds nothing, because a child may be listed
// before its parent is found. Example: root 100, child 120 listed after grandchild 130; the first
// pass adds 120, the second adds 130, and the third adds none and ends.
std::set<pid_t> tree(pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      // Only all-digit entries of /proc are processes; the others are skipped before std::stoi
      // could see them.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (found.count(pid)) continue;
      const std::string text = readProcFile(entry.path() / "stat");
      // The command name in parentheses may itself hold spaces or ')', so fields are read after
      // the last ')'. For "130 (a b) S 120 ..." the text after ") " yields state S and parent 120;
      // a vanished process reads empty and is skipped.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (found.count(ppid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

// Proportional set size, so pages shared between the engine's processes count once.
double treePssMiB(pid_t root) {
  double kib = 0;
  for (pid_t pid : tree(root)) {
    std::istringstream rollup(readProcFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    double value;
    std::string unit;
    // Each line is a key, a number and a unit, such as "Pss: 2048 kB". Lines with other keys are
    // discarded to their end, and a process whose file reads empty adds nothing. Example: 2048 kB
    // and 1024 kB across two processes give 3.0 MiB.
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        kib += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return kib / 1024.0;
}

void killTree(pid_t root) {
  // Kills the tree as found at this moment, then reaps the root so it leaves no zombie.
  for (pid_t pid : tree(root)) kill(pid, SIGKILL);
  waitpid(root, nullptr, 0);
}

// Polls every 2 ms for the server's record of /loaded, samples the tree's memory every 50 ms, and
// gives up after 120 s. Records are cleared first, so a request left over from the previous launch
// cannot end this one.
Run measure(korvalis::test::LoopbackServer& server, const std::vector<std::string>& argv,
            const fs::path& cwd) {
  server.clearRecords();
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    fs::current_path(cwd);
    // The engine's start-up chatter would drown the figures.
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A failed exec exits with 127, which the loop below reports as "exited with 127".
    execv(args[0], args.data());
    _exit(127);
  }
  Run run;
  auto nextSample = start;
  while (Clock::now() - start < std::chrono::seconds(120)) {
    if (!server.requestsFor("/loaded").empty()) {
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      run.ok = true;
      break;
    }
    if (Clock::now() >= nextSample) {
      run.peakMiB = std::max(run.peakMiB, treePssMiB(pid));
      // Samples are due on a fixed 50 ms grid counted from the start, so one slow sample makes the
      // next one due at once.
      nextSample += std::chrono::milliseconds(50);
    }
    int status = 0;
    // An exit or crash before the load ends the measure at once, with the reason taken from the
    // wait status.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.failure = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                        : "exited with " + std::to_string(WEXITSTATUS(status));
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A timed-out run still gets the settling samples and the kill below, so its tree does not
  // outlive the run.
  if (!run.ok) run.failure = "no load within 120 s";
  // The page is up; the tree keeps settling for a moment, which counts too.
  const auto settle = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < settle) {
    run.peakMiB = std::max(run.peakMiB, treePssMiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  killTree(pid);
  return run;
}

struct Summary {
  double median, mean, min, max;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  const std::size_t n = v.size();
  // Example: sorted {1, 2, 4, 9} gives (2 + 4) / 2 = 3; five values give v[2]. The vector must not
  // be empty.
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, sum / n, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 10 runs; a non-numeric or zero argument still gives 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Neither variable is overwritten when already set, so a platform or sandbox choice made by the
  // caller wins.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);

  korvalis::test::LoopbackServer server("127.0.0.1");
  korvalis::test::Reply page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  page.body =
      "<!DOCTYPE html><html><head><title>Game</title></head>"
      "<body onload=\"new Image().src='/loaded?'+Date.now()\"><h1>Game</h1></body></html>";
  server.on("/", page);
  korvalis::test::Reply empty;
  empty.headers = {{"Content-Type", "image/gif"}};
  server.on("/loaded", empty);

  // A program folder of its own, so each cold start begins without a cache.
  char tmpl[] = "/tmp/client_start_bench.XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer with a unique suffix and creates the folder.
  const fs::path folder = mkdtemp(tmpl);
  // Named apart, so that updater runs elsewhere on the machine (which end every
  // process named Korvalis) leave it alone.
  fs::copy_file(KORVALIS_CLIENT_EXE, folder / "korvalis-bench");
  fs::copy_file(KORVALIS_LOADING_HTML, folder / "loading.html");
  const fs::path cwd = fs::temp_directory_path();

  const std::string host = server.host();
  // The client gets a server host and a site host, the two-argument form under which it loads the
  // game page directly, without server discovery.
  const std::vector<std::string> client{(folder / "korvalis-bench").string(), host, "site.invalid"};
  const std::vector<std::string> minimal{MINIMAL_BROWSER_EXE, "http://" + host};

  std::vector<double> clientTime, clientMem, minimalTime, minimalMem;
  for (int i = 0; i < runs; ++i) {
    // Alternate, so a machine that grows busier hurts both alike.
    fs::remove_all(folder / "cache");
    fs::remove(folder / "debug.log");
    const Run c = measure(server, client, cwd);
    const Run m = measure(server, minimal, cwd);
    // A round counts only if both programs loaded, so the four lists keep the same length, with
    // index i holding round i.
    if (!c.ok || !m.ok) {
      std::printf("run %2d  failed: Korvalis %s, minimal %s\n", i + 1, c.ok ? "ok" : c.failure.c_str(),
                  m.ok ? "ok" : m.failure.c_str());
      continue;
    }
    std::printf("run %2d  Korvalis %6.3f s %7.1f MiB   minimal %6.3f s %7.1f MiB\n", i + 1, c.seconds,
                c.peakMiB, m.seconds, m.peakMiB);
    clientTime.push_back(c.seconds);
    clientMem.push_back(c.peakMiB);
    minimalTime.push_back(m.seconds);
    minimalMem.push_back(m.peakMiB);
  }
  fs::remove_all(folder);
  // With no successful round there is nothing to summarise, and the exit status is 1.
  if (clientTime.empty()) return 1;

  const Summary ct = summarise(clientTime), mt = summarise(minimalTime);
  const Summary cm = summarise(clientMem), mm = summarise(minimalMem);
  std::printf("\n%zu of %d runs, cold start to the game page's load, peak PSS of the process tree\n", clientTime.size(), runs);
  std::printf("%-22s %10s %10s %10s %10s\n", "", "median", "mean", "min", "max");
  std::printf("%-22s %9.3fs %9.3fs %9.3fs %9.3fs\n", "Korvalis start", ct.median, ct.mean, ct.min, ct.max);
  std::printf("%-22s %9.3fs %9.3fs %9.3fs %9.3fs\n", "minimal start", mt.median, mt.mean, mt.min, mt.max);
  std::printf("%-22s %8.1fMi %8.1fMi %8.1fMi %8.1fMi\n", "Korvalis peak memory", cm.median, cm.mean, cm.min, cm.max);
  std::printf("%-22s %8.1fMi %8.1fMi %8.1fMi %8.1fMi\n", "minimal peak memory", mm.median, mm.mean, mm.min, mm.max);
  // The target is printed only; the exit status is 0 whatever the ratio.
  std::printf("ratio (median): start %.2fx, memory %.2fx (target: within 1.20x)\n", ct.median / mt.median,
              cm.median / mm.median);
  return 0;
}
