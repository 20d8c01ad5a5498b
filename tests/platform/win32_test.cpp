// The Windows backend, run under wine64: the mutex, terminating by name and
// the client's command line.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace korvalis::platform;
using korvalis::test::readFile;
using korvalis::test::TempFolder;

// Joins the process ID with a random number below 100000, e.g. "1234-5678", so lock names from
// separate runs are unlikely to meet.
std::string uniqueSuffix() {
    std::random_device random;
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random() % 100000);
}

// Copies the stub from the test program's folder under a new name inside the test folder.
fs::path copyStub(const TempFolder& folder, const std::string& name) {
    const fs::path copy = folder / name;
    fs::copy_file(programFolder() / "platform_stub.exe", copy);
    return copy;
}

// Starts the stub in "sleep" mode; the caller owns the returned handle.
HANDLE startSleeping(const fs::path& program) {
    // The program path is quoted as the first token so paths with spaces stay one argument.
    // CreateProcessW may write into the command-line buffer, hence a mutable std::wstring passed
    // by .data().
    std::wstring line = L"\"" + program.native() + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
        return nullptr;
    }
    // Only the process handle is needed, so the thread handle is closed at once.
    CloseHandle(info.hThread);
    return info.hProcess;
}

// The first create of a name acquires the lock; a second create of the same name reports
// AlreadyRunning.
TEST(Win32InstanceLock, ExistsOnTheSecondCreate) {
    const std::string name = "KorvalisUpdaterTest-" + uniqueSuffix();
    EXPECT_EQ(createSingleInstanceLock(name), InstanceLock::Acquired);
    EXPECT_EQ(createSingleInstanceLock(name), InstanceLock::AlreadyRunning);
}

// Starts two copies named Korvalis.exe and one named MyKorvalis.exe. Killing by the lower-case
// name must end both clients with exit code 0 and leave the longer name running.
TEST(Win32Kill, TerminatesBothClientsAndSparesANearName) {
    TempFolder folder;
    const fs::path client = copyStub(folder, "Korvalis.exe");
    const fs::path nearName = copyStub(folder, "MyKorvalis.exe");
    const HANDLE first = startSleeping(client);
    const HANDLE second = startSleeping(client);
    const HANDLE survivor = startSleeping(nearName);
    ASSERT_TRUE(first && second && survivor);

    EXPECT_NE(killProcessesByName("korvalis.exe"), 0);
    EXPECT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(first, &code));
    EXPECT_EQ(code, 0u);
    // A 200 ms wait that times out shows the near-name process is still alive.
    EXPECT_EQ(WaitForSingleObject(survivor, 200), static_cast<DWORD>(WAIT_TIMEOUT));

    // With both clients gone, a second call finds no match and returns 0.
    EXPECT_EQ(killProcessesByName("Korvalis.exe"), 0);  // nothing left to match
    TerminateProcess(survivor, 0);
    WaitForSingleObject(survivor, 10000);
    for (HANDLE h : {first, second, survivor}) CloseHandle(h);
}

TEST(Win32Kill, ClientImageName) { EXPECT_STREQ(clientImageName(), "Korvalis.exe"); }

TEST(Win32Start, ClientGetsTheExactCommandLine) {
    TempFolder folder;
    copyStub(folder, "Korvalis.exe");
    ASSERT_TRUE(startClient(folder.path(), "Korvalis.exe", "127.0.0.1:18080", "site.example"));
    std::string record;
    // The stub runs on its own, so this polls up to 1000 times at 10 ms, about ten seconds, until
    // launch.txt appears.
    for (int i = 0; i < 1000 && record.empty(); ++i) {
        if (fs::exists(folder / "launch.txt")) record = readFile(folder / "launch.txt");
        Sleep(10);
    }
    // The record is the raw UTF-16 command line: the image name and the two arguments, single
    // spaces between them and no quotes.
    const std::wstring expected = L"Korvalis.exe 127.0.0.1:18080 site.example";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(record.data()), record.size() / sizeof(wchar_t)),
              expected);
}

TEST(Win32Start, MissingClientIsReported) {
    TempFolder folder;
    EXPECT_FALSE(startClient(folder.path(), "Korvalis.exe", "a", "b"));
}

// Both folders must end with a backslash, and the stub must sit beside the test program.
TEST(Win32Folders, EndWithASeparator) {
    EXPECT_EQ(programFolder().native().back(), L'\\');
    EXPECT_TRUE(fs::exists(programFolder() / "platform_stub.exe"));
    EXPECT_EQ(tempFolder().native().back(), L'\\');
}

}  // namespace
