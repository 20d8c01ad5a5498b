// Downloads a large package from the loopback server through the update
// engine, then the same URL with `curl -s -o`, and prints both side by side.
//
//   korvalis_download_bench [size-MiB] [folder]     (defaults: 256, temp folder)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "loopback_server.h"
#include "mxWebUpdate.h"
#include "platform.h"

namespace {

struct Figures {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// ru_maxrss is a peak. For RUSAGE_SELF it covers everything this process has reached so far; for
// RUSAGE_CHILDREN it is the largest among waited-for children, here only curl.
double maxRssMiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Timed from the fork until curl is reaped. If curl cannot be executed, the child exits with 127.
// A failed fork or wait returns zero seconds with ok false.
Figures runCurl(const std::string& url, const std::filesystem::path& out) {
  Figures f;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peakMiB = maxRssMiB(RUSAGE_CHILDREN);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::filesystem::path folder = argc > 2 ? std::filesystem::path(argv[2]) : korvalis::platform::tempFolder();
  // Example: 256 gives 268435456 bytes; a non-numeric argument gives 0.
  const std::uint64_t size = mib << 20;

  korvalis::test::LoopbackServer server;
  korvalis::test::Reply package;
  package.headers = {{"Content-Type", "application/zip"}};
  package.generatedSize = size;
  server.on("/bench.zip", package);
  korvalis::test::Reply page;
  // The info page offers version 2.0 against the engine's 1.0, points the download at /bench.zip,
  // and names the file to save it as.
  page.body = "<META NAME=\"mxProduct\" CONTENT=\"Bench\">\r\n<META NAME=\"mxVersion\" CONTENT=\"2.0\">\r\n"
              "<META NAME=\"mxDownload\" CONTENT=\"" + server.url("/bench.zip") + "\">\r\n"
              "<META NAME=\"mxClientSideName\" CONTENT=\"korvalis-bench-engine.zip\">\r\n";
  server.on("/webupdate.php", page);

  // This process's peak before the engine runs is printed later, so the engine's figure can be
  // read against it.
  const double baseMiB = maxRssMiB(RUSAGE_SELF);
  korvalis::TmxWebUpdate engine;
  engine.ProductInfo().SetURL(server.url("/webupdate.php"));
  engine.ProductInfo().SetVersion("1.0");
  engine.SetTargetFolder(korvalis::platform::pathToUtf8(folder));
  engine.SetOptions({korvalis::uoOverwrite});
  // The info step is suppressed, so the check runs unattended.
  engine.OnBeforeShowInfo = [](korvalis::TmxWebUpdate&, bool& show, bool&) { show = false; };
  engine.OnDownloadError = [](korvalis::TmxWebUpdate&) { std::fprintf(stderr, "engine: download error\n"); };
  std::int32_t lastSeen = 0;
  engine.OnDownload = [&](korvalis::TmxWebUpdate&, std::int32_t, std::int32_t got) { lastSeen = got; };

  Figures mine;
  auto start = std::chrono::steady_clock::now();
  // The time covers fetching the info page as well as the download.
  mine.ok = engine.CheckForAnUpdate();
  mine.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  mine.peakMiB = maxRssMiB(RUSAGE_SELF);
  std::error_code ec;
  // Success needs the exact size. On error, file_size returns the all-ones value, which never
  // equals the size.
  mine.ok = mine.ok && std::filesystem::file_size(engine.FileName(), ec) == size;
  std::filesystem::remove(engine.FileName(), ec);

  const auto curlOut = folder / "korvalis-bench-curl.zip";
  Figures theirs = runCurl(server.url("/bench.zip"), curlOut);
  theirs.ok = theirs.ok && std::filesystem::file_size(curlOut, ec) == size;
  std::filesystem::remove(curlOut, ec);

  std::printf("download of %llu MiB from loopback into %s\n", static_cast<unsigned long long>(mib),
              folder.string().c_str());
  std::printf("%-10s %9s %9s %14s  %s\n", "", "wall s", "MiB/s", "peak RSS MiB", "result");
  auto row = [&](const char* name, const Figures& f) {
    // Example: 256 MiB in 2.00 s shows 128.0 MiB/s; a zero time shows 0.0.
    std::printf("%-10s %9.2f %9.1f %14.1f  %s\n", name, f.seconds, f.seconds > 0 ? mib / f.seconds : 0.0, f.peakMiB,
                f.ok ? "ok" : "FAILED");
  };
  row("engine", mine);
  row("curl -o", theirs);
  std::printf("engine peak RSS includes this process's start (%.1f MiB) and the loopback server thread\n", baseMiB);
  if (theirs.seconds > 0) std::printf("time engine/curl: %.2fx (target <= 1.10x)\n", mine.seconds / theirs.seconds);
  return mine.ok && theirs.ok ? 0 : 1;
}
