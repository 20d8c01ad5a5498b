// The Linux backend: single instance, terminating by name, starting programs,
// folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "temp_folder.h"

// Handed to posix_spawn, so spawned children inherit this test's environment, including any setenv
// made before.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvalis::platform;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

// The pid plus a random number keeps names distinct between concurrent runs, so
// killProcessesByName cannot reach another run's sleepers.
std::string uniqueSuffix() {
    std::random_device random;
    return std::to_string(::getpid()) + "-" + std::to_string(random() % 100000);
}

// A copy of sleep under `name`, so that /proc/PID/exe carries that name.
fs::path makeSleeper(const TempFolder& folder, const std::string& name) {
    const fs::path copy = folder / name;
    fs::copy_file("/bin/sleep", copy);
    // Sets the copy's mode outright so it is runnable; read and execute for group and others also
    // let the unprivileged child in the root test start it.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

pid_t spawn(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv points into the caller's strings, which outlive the spawn call; posix_spawn takes
    // non-const pointers, hence the cast.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn is recorded as a test failure, and pid stays 0.
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
    return pid;
}

// argv[0] is the full path; sleeping 60 seconds outlasts any test.
pid_t startSleeper(const fs::path& program) { return spawn(program, {program.string(), "60"}); }

// Waits up to 10 s; true when the child ended by SIGKILL.
bool endedByKill(pid_t pid) {
    // At most 1000 polls 10 ms apart; WNOHANG makes waitpid return 0 while the child still runs.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // This also reaps the child, so its pid cannot be waited on again.
        if (done == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool stillRunning(pid_t pid) {
    int status = 0;
    // True only for a child of this process that has not exited; a child that has exited is reaped
    // here.
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Reads launch.txt that the stub writes beside itself; empty after 10 s.
std::string waitForLaunchRecord(const TempFolder& folder) {
    // Same 1000 polls of 10 ms as endedByKill.
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(folder / "launch.txt")) return readFile(folder / "launch.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Runs `body` in a forked child and returns its exit code.
template <typename Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so exit handlers and test-framework state copied by fork do
    // not run in it.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, for example when killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------

TEST(PosixInstanceLock, HeldUntilTheHolderIsKilled) {
    const std::string name = "KorvalisLockTest-" + uniqueSuffix();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The child takes the lock, reports 'A' or 'F' through the pipe, then pauses while holding
        // it until it is killed.
        const char taken = createSingleInstanceLock(name) == InstanceLock::Acquired ? 'A' : 'F';
        (void)!::write(ready[1], &taken, 1);
        ::pause();
        ::_exit(0);
    }
    char taken = 0;
    // Blocks until the child has tried, so the parent's attempt cannot come first.
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(taken, 'A');
    EXPECT_EQ(createSingleInstanceLock(name), InstanceLock::AlreadyRunning);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // SIGKILL gives the holder no chance to clean up, so this shows the lock is released when its
    // holder dies.
    EXPECT_EQ(createSingleInstanceLock(name), InstanceLock::Acquired);
    // Held by this process from now on.
    EXPECT_EQ(createSingleInstanceLock(name), InstanceLock::AlreadyRunning);
}

TEST(PosixInstanceLock, StartedProgramDoesNotInheritIt) {
    TempFolder folder;
    const std::string name = "KorvalisLockTest-" + uniqueSuffix();
    const std::string sleeperName = "KorvalisSleeperForLock-" + uniqueSuffix();
    makeSleeper(folder, sleeperName);
    // The holder starts a long-running program and ends; the program must
    // not keep the lock alive.
    const int code = inChild([&] {
        if (createSingleInstanceLock(name) != InstanceLock::Acquired) return 2;
        // Starts the sleeper from the folder with two arguments; the child then exits, and the
        // sleeper keeps running.
        return startClient(folder.path(), sleeperName, "60", "60") ? 0 : 3;
    });
    ASSERT_EQ(code, 0);
    // Acquired means the running sleeper did not inherit the lock from its parent.
    EXPECT_EQ(createSingleInstanceLock(name), InstanceLock::Acquired);
    // The sleeper was running all along; ending it here also proves that.
    EXPECT_EQ(killProcessesByName(sleeperName), 1);
}

// ---------------------------------------------------------------------------

TEST(PosixKill, TerminatesEveryMatchAndOnlyMatches) {
    TempFolder folder;
    // Longer than the 15 characters of `comm`, so a match on it would fail.
    const std::string name = "KorvalisKillTargetWithALongName-" + uniqueSuffix();
    const fs::path target = makeSleeper(folder, name);
    const pid_t first = startSleeper(target);
    const pid_t second = startSleeper(target);
    // A name that contains the target but is not equal to it must be left alone.
    const pid_t prefixed = startSleeper(makeSleeper(folder, "My" + name));
    const pid_t suffixed = startSleeper(makeSleeper(folder, name + ".old"));

    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The lowercased name still matches, so ASCII case is folded; the result is 1 although two
    // processes end, so it is not a count of processes.
    EXPECT_EQ(killProcessesByName(lower), 1);
    EXPECT_TRUE(endedByKill(first));
    EXPECT_TRUE(endedByKill(second));
    EXPECT_TRUE(stillRunning(prefixed));
    EXPECT_TRUE(stillRunning(suffixed));
    stop(prefixed);
    stop(suffixed);
}

TEST(PosixKill, NoMatchGivesZero) {
    EXPECT_EQ(killProcessesByName("KorvalisNothingRunsUnderThisName-" + uniqueSuffix()), 0);
    // An empty name matches nothing.
    EXPECT_EQ(killProcessesByName(""), 0);
}

TEST(PosixKill, FoldsOnlyAsciiLetters) {
    TempFolder folder;
    const std::string suffix = uniqueSuffix();
    // Cyrillic "Ж" and "ж" differ only in case, which is not folded.
    const pid_t pid = startSleeper(makeSleeper(folder, "\xD0\x96Korvalis-" + suffix));
    // Lowercasing the leading two-byte letter makes the name miss, while uppercasing only the
    // ASCII letters still hits.
    EXPECT_EQ(killProcessesByName("\xD0\xB6korvalis-" + suffix), 0);
    EXPECT_TRUE(stillRunning(pid));
    EXPECT_EQ(killProcessesByName("\xD0\x96KORVALIS-" + suffix), 1);
    EXPECT_TRUE(endedByKill(pid));
}

TEST(PosixKill, MatchesAProgramWhoseFileWasReplaced) {
    TempFolder folder;
    const std::string name = "KorvalisReplacedWhileRunning-" + uniqueSuffix();
    const fs::path program = makeSleeper(folder, name);
    const pid_t pid = startSleeper(program);
    fs::remove(program);  // /proc/PID/exe now ends in " (deleted)"
    // Matching must still find the program after that suffix appears in the link target.
    EXPECT_EQ(killProcessesByName(name), 1);
    EXPECT_TRUE(endedByKill(pid));
}

TEST(PosixKill, ProcessThatCannotBeSignalledIsAFailedAttempt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempFolder folder;
    // Lets the unprivileged child traverse the folder and start the copy inside it.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const std::string name = "KorvalisOwnedByAnotherUser-" + uniqueSuffix();
    const fs::path program = makeSleeper(folder, name);
    // As an unprivileged user: start one copy of its own, then find this
    // root-owned one after it. Its /proc/PID/exe is unreadable, so it is found
    // by argv[0]; signalling it fails with EPERM.
    int started[2], go[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Group first, since after setuid the process could no longer change its group; exit codes
        // 10 to 13 tell apart where the child failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const pid_t own = startSleeper(program);
        (void)!::write(started[1], "s", 1);
        char c;
        // Waits until the parent's root-owned copy is running and its command line is readable.
        if (::read(go[0], &c, 1) != 1) ::_exit(11);
        // Expected to be 0: the child's own copy is killed, but the root-owned one cannot be
        // signalled.
        const std::int32_t result = killProcessesByName(name);
        const bool ownKilled = endedByKill(own);
        ::_exit(result != 0 ? 12 : ownKilled ? 0 : 13);
    }
    char c;
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    const pid_t rootOwned = startSleeper(program);  // later pid: found after the child's
    // The spawn returns before the new program's arguments are in place.
    for (int i = 0; i < 1000 && readFile("/proc/" + std::to_string(rootOwned) + "/cmdline").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Releases the child only once the root-owned copy has its arguments in place.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The attempt that failed with EPERM left the root-owned copy alive.
    EXPECT_TRUE(stillRunning(rootOwned));
    stop(rootOwned);
    for (int fd : {started[0], started[1], go[0], go[1]}) ::close(fd);
}

// In the renamed copy that NeverSignalsItself starts, this runs before any
// test: the copy looks for its own name and must survive the walk.
__attribute__((constructor)) void selfKillCheck() {
    // Runs at load, before main and any test, and only when the variable is set; exit code 0 means
    // the walk ended nothing, because the only process carrying the name is the caller itself.
    if (const char* name = std::getenv("KORVALIS_SELF_KILL_NAME"))
        ::_exit(killProcessesByName(name) == 0 ? 0 : 1);
}

TEST(PosixKill, NeverSignalsItself) {
    TempFolder folder;
    const std::string name = "KorvalisSelfKillCheck-" + uniqueSuffix();
    const fs::path copy = folder / name;
    // Copies this test binary under the new name, so the constructor above runs in the copy.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    fs::permissions(copy, fs::perms::owner_all);
    const std::string variable = "KORVALIS_SELF_KILL_NAME=" + name;
    // An environment holding only this variable.
    std::vector<char*> env{const_cast<char*>(variable.c_str()), nullptr};
    std::string program = copy.string();
    std::vector<char*> argv{program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(PosixKill, ClientImageName) { EXPECT_STREQ(clientImageName(), "Korvalis"); }

// ---------------------------------------------------------------------------

class PosixStart : public ::testing::Test {
protected:
    // Each test gets the platform_stub from beside this program, copied under a unique name into
    // its own folder.
    void SetUp() override {
        fs::copy_file(programFolder() / "platform_stub", folder / stubName);
    }
    TempFolder folder;
    const std::string stubName = "KorvalisStub-" + uniqueSuffix();
};

TEST_F(PosixStart, PassesHostsAsTwoArgumentsWithEnvironmentAndDirectory) {
    ::setenv("KORVALIS_STUB_ENV", "inherited", 1);
    // A blank or a quote reaches the client unchanged: there is no shell.
    ASSERT_TRUE(startClient(folder.path(), stubName, "127.0.0.1:18080", "site \"x\".example"));
    // The stub records its arguments one per line, then its working directory, which is this
    // process's current one and not the stub's folder, then the inherited variable.
    EXPECT_EQ(waitForLaunchRecord(folder), "argv=" + stubName + "\nargv=127.0.0.1:18080\nargv=site \"x\".example\n" +
                                               "cwd=" + fs::current_path().string() + "\nenv=inherited\n");
}

TEST_F(PosixStart, ReportsAProgramThatCannotRun) {
    // A program that does not exist, a file without execute permission and a folder that does not
    // exist each give false.
    EXPECT_FALSE(startClient(folder.path(), "NoSuchClient", "a", "b"));
    writeFile(folder / "NotExecutable", "#!/bin/sh\n");
    EXPECT_FALSE(startClient(folder.path(), "NotExecutable", "a", "b"));
    EXPECT_FALSE(startClient(folder / "missing-folder", stubName, "a", "b"));
}

TEST(PosixShellOpen, HandsTheTargetToXdgOpen) {
    TempFolder folder;
    const fs::path fake = folder / "xdg-open";
    // The fake writes its arguments, each followed by '|', to a temporary name and renames it, so
    // the poll below never reads a half-written file.
    writeFile(fake, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                     "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened.txt\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder.path().string() + ":/usr/bin:/bin").c_str(), 1);
    const bool opened = shellOpen("http://127.0.0.1:18080/a b;c", "--ignored");
    std::string record;
    for (int i = 0; opened && i < 1000 && record.empty(); ++i) {
        if (fs::exists(folder / "opened.txt")) record = readFile(folder / "opened.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setenv("PATH", folder.path().string().c_str(), 1);
    fs::remove(fake);
    const bool withoutXdgOpen = shellOpen("http://127.0.0.1/");
    ::setenv("PATH", oldPath.c_str(), 1);

    EXPECT_TRUE(opened);
    EXPECT_FALSE(withoutXdgOpen);
    // The target arrives as one argument, with its blank and semicolon intact; the second argument
    // given to shellOpen does not appear in the record.
    EXPECT_EQ(record, "http://127.0.0.1:18080/a b;c|");
}

// ---------------------------------------------------------------------------

TEST(PosixFolders, ProgramFolderHoldsThisProgram) {
    const fs::path folder = programFolder();
    // programFolder ends with a separator.
    EXPECT_TRUE(folder.string().ends_with("/"));
    EXPECT_TRUE(fs::exists(folder / "platform_stub"));
}

TEST(PosixFolders, TempFolderFollowsTmpdirWhenItExists) {
    TempFolder folder;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", folder.path().c_str(), 1);
    const fs::path fromVariable = tempFolder();
    ::setenv("TMPDIR", (folder.path() / "missing").c_str(), 1);
    // A TMPDIR that names a nonexistent folder is ignored, and /tmp/ is used instead.
    const fs::path fallback = tempFolder();
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    // Appending an empty component adds the trailing separator that tempFolder returns.
    EXPECT_EQ(fromVariable, folder.path() / "");
    EXPECT_EQ(fallback, fs::path("/tmp/"));
}

TEST(PosixFolders, Utf8PathsRoundTrip) {
    const std::string text = "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/file.txt";
    // A Cyrillic folder name and a file must survive the conversion to a path and back unchanged.
    EXPECT_EQ(pathToUtf8(pathFromUtf8(text)), text);
}

}  // namespace

namespace {

TEST(PosixProfileWrite, ReplacesTheFileWholeAndKeepsItsMode) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeFile(ini, "[version]\nversion=1\n");
    // A mode that differs from the usual default for new files, so keeping it is visible.
    fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Sets key version in section version to 2; the rest of the file stays as it was.
    korvalis::platform::writeProfileString(ini, "version", "version", "2");
    EXPECT_EQ(readFile(ini), "[version]\nversion=2\n");
    EXPECT_EQ(fs::status(ini).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Written beside it and renamed: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
