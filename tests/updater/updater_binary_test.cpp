// The real KorvalisUpdater, offscreen, from a temporary program folder, against
// loopback servers on the compiled-in discovery addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flow_fixture.h"
#include "korvalis_config.h"
#include "loopback_server.h"
#include "platform.h"
#include "temp_folder.h"

namespace korvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// The first discovery address as (address, port), when it is a loopback one.
std::optional<std::pair<std::string, std::uint16_t>> loopbackDiscoveryAddress() {
  // Only an address starting with "127." and containing a colon is used. Otherwise the caller
  // skips the test.
  const std::string first(config::kDiscoveryAddresses[0]);
  const auto colon = first.find(':');
  if (first.rfind("127.", 0) != 0 || colon == std::string::npos) return std::nullopt;
  return std::make_pair(first.substr(0, colon), static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1))));
}

// A fixed-port server; another run on this machine may hold the port for a while.
std::unique_ptr<test::LoopbackServer> listenOn(const std::string& address, std::uint16_t port) {
  // Up to 31 attempts, one second apart. The last failure is rethrown.
  for (int attempt = 0;; ++attempt) {
    try {
      return std::make_unique<test::LoopbackServer>(address, port);
    } catch (const std::exception&) {
      if (attempt == 30) throw;
      std::this_thread::sleep_for(1s);
    }
  }
}

void makeZip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Entries whose names end in '/' become directory entries. The ASSERTs return early from this
  // void helper and fail the test.
  zipFile zf = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Runs `program` in `workingFolder`; its exit status, or nullopt when it had
// to be killed after `limit`.
std::optional<int> runProgram(const fs::path& program, const fs::path& workingFolder, std::chrono::seconds limit) {
  // The child starts in workingFolder with the parent's environment and only its file name as
  // argv[0]. addchdir_np is a glibc extension.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  const std::string name = program.filename().string();
  char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // -1 means the spawn failed or the program ended without a normal exit. It is distinct from
  // nullopt, which means it ran past the limit.
  if (error != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 50 ms without blocking. After the deadline the child is killed and reaped, so no
  // zombie is left.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitForFile(const fs::path& file, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 50 ms and returns true as soon as the path exists.
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class UpdaterBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    discoveryAddress = loopbackDiscoveryAddress();
    if (!discoveryAddress) GTEST_SKIP() << "the discovery addresses are not on loopback";
    // The stub is copied under the platform's client image name, so the updater starts it as if it
    // were the client.
    fs::copy_file(KORVALIS_UPDATER_PATH, program.path() / "KorvalisUpdater");
    fs::copy_file(KORVALIS_STUB_CLIENT_PATH, program.path() / platform::clientImageName());
  }

  std::optional<std::pair<std::string, std::uint16_t>> discoveryAddress;
  // The program folder is separate from the working folder, which shows whether the updater finds
  // its folder from its own location and not from the current directory.
  TempFolder program{"updater-bin"};
  TempFolder elsewhere{"updater-cwd"};
  TempFolder publisher{"updater-pub"};
};

TEST_F(UpdaterBinary, InstallsTheSignedUpdateRecordsItAndStartsTheClient) {
  test::LoopbackServer game("127.0.0.1");
  const std::string page =
      "<html><head>\r\n"
      "<META NAME=\"mxProduct\" CONTENT=\"Korvalis\">\r\n"
      "<META NAME=\"mxVersion\" CONTENT=\"2.5\">\r\n"
      "<META NAME=\"mxDownload\" CONTENT=\"" + game.url("/files/pkg.zip") + "\">\r\n"
      "<META NAME=\"mxClientSideName\" CONTENT=\"pkg.zip\">\r\n"
      "</head></html>\r\n";
  // Ping replies require a "wsa: <ping token>" header line. The game server also serves the update
  // page, package and signature.
  game.on("/webupdate.php", {.body = page});
  const std::string wsa = "wsa: " + std::string(config::kPingToken);
  game.on("/ping.html", {.body = "OK", .requireHeaderLine = wsa});
  // The last live host is the site.
  test::LoopbackServer site("127.0.0.2");
  site.on("/ping.html", {.body = "OK", .requireHeaderLine = wsa});

  const fs::path package = publisher.path() / "pkg.zip";
  // The entry "data/" creates the folder that holds readme.txt.
  makeZip(package, {{"game.cfg", "new settings"}, {"data/", ""}, {"data/readme.txt", "hello"}});
  flowtest::MinisignKey key(publisher.path());
  writeFile(program.path() / "publisher.pub", key.publicKeyText());
  writeFile(program.path() / "game.cfg", "old settings");
  game.on("/files/pkg.zip", {.headers = {{"Content-Type", "application/zip"}}, .bodyFile = package.string()});
  const std::string signature = key.sign(package, "version:2.5");
  game.on("/files/pkg.zip.minisig", {.headers = {{"Content-Type", "text/plain"}}, .body = signature});

  // A run that met another updater of this user (another build's tests) ends
  // at once and leaves the folder as it was: try again.
  std::optional<int> exitCode;
  bool started = false;
  // Each attempt opens a fresh discovery server on the fixed address listing game then site. An
  // attempt counts as a real run once the client started, the exit code was not 0, or settings.ini
  // exists. Only a run that ended at once with nothing done is retried.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto discovery = listenOn(discoveryAddress->first, discoveryAddress->second);
    discovery->on("/servers/", {.body = game.host() + "," + site.host()});
    exitCode = runProgram(program.path() / "KorvalisUpdater", elsewhere.path(), 120s);
    started = waitForFile(program.path() / "started.txt", 10s);
    if (started || exitCode != std::optional<int>(0) || fs::exists(program.path() / "settings.ini")) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_EQ(exitCode, std::optional<int>(0));
  ASSERT_TRUE(started) << "the client was not started";
  // The stub's record shows the client ran in the updater's working folder with its image name as
  // argv[0] and the game and site hosts as its arguments.
  EXPECT_EQ(readFile(program.path() / "started.txt"), "cwd=" + elsewhere.path().string() + "\n" +
                                                          "argv[0]=" + platform::clientImageName() + "\n" +
                                                          "argv[1]=" + game.host() + "\n" +
                                                          "argv[2]=" + site.host() + "\n");
  EXPECT_EQ(readFile(program.path() / "game.cfg"), "new settings");
  EXPECT_EQ(readFile(program.path() / "data" / "readme.txt"), "hello");
  EXPECT_EQ(platform::readProfileString(program.path() / "settings.ini", "version", "version", "none"), "2.5");
  EXPECT_EQ(readFile(program.path() / "pkg.zip"), readFile(package)) << "the package file stays";
  EXPECT_EQ(game.requestsFor("/files/pkg.zip.minisig").size(), 1u);
  EXPECT_EQ(readFile(program.path() / "pkg.zip.minisig"), signature) << "the signature stays beside it";
}

TEST_F(UpdaterBinary, SecondInstanceEndsAtOnceAndDoesNothing) {
  // This test holds the lock; another build's updater may hold it for a while.
  platform::InstanceLock lock = platform::InstanceLock::AlreadyRunning;
  // Retries for up to 60 seconds while another updater holds the lock.
  for (int attempt = 0; attempt < 60 && lock == platform::InstanceLock::AlreadyRunning; ++attempt) {
    lock = platform::createSingleInstanceLock("KorvalisUpdater");
    if (lock == platform::InstanceLock::AlreadyRunning) std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(lock, platform::InstanceLock::Acquired);
  auto discovery = listenOn(discoveryAddress->first, discoveryAddress->second);
  discovery->on("/servers/", {.body = "127.0.0.1:1"});
  // Holding the lock, the updater must exit with 0 without asking discovery, writing settings.ini
  // or starting the client.
  EXPECT_EQ(runProgram(program.path() / "KorvalisUpdater", elsewhere.path(), 30s), std::optional<int>(0));
  EXPECT_TRUE(discovery->requests().empty());
  EXPECT_FALSE(fs::exists(program.path() / "settings.ini"));
  EXPECT_FALSE(fs::exists(program.path() / "started.txt"));
}

}  // namespace
}  // namespace korvalis
