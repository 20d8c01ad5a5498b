// Windows backend of the platform layer.
#include "platform.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

// Converts UTF-8 to UTF-16 in two passes. The first call with a null buffer returns the needed
// length in wide characters, and the second fills a string of exactly that size. Empty input
// returns early and makes neither call.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Mirrors widen with a sizing call, then a fill call. Both trailing default-character pointers
// must be null when the code page is CP_UTF8.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Turns a Win32 error code into UTF-8 text. With FORMAT_MESSAGE_ALLOCATE_BUFFER the API allocates
// the text and stores its address through the cast pointer-to-pointer, which is why buffer is
// released with LocalFree. When the system has no text for the code, the result is "error "
// followed by the number.
std::string systemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : L"error " + std::to_wstring(error);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
}

}  // namespace

// Paths pass through UTF-16 because a path's native form on Windows is wide, so non-ASCII names
// survive the round trip.
std::filesystem::path pathFromUtf8(const std::string& text) { return fs::path(widen(text)); }

std::string pathToUtf8(const std::filesystem::path& path) { return narrow(path.native()); }

// Returns AlreadyRunning when another process created the same named mutex first. CreateMutexW
// still hands back a handle in that case, so GetLastError has to be read right after the call and
// before the handle is judged. Failed only when no handle came back at all.
InstanceLock createSingleInstanceLock(const std::string& name) {
    // Initial ownership requested; the handle is never closed, so the system
    // releases the mutex only when the process ends.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, widen(name).c_str());
    if (GetLastError() == ERROR_ALREADY_EXISTS) return InstanceLock::AlreadyRunning;
    return mutex ? InstanceLock::Acquired : InstanceLock::Failed;
}

const char* clientImageName() { return "Korvalis.exe"; }

namespace {

// Only a to z are folded, which gives ASCII case-insensitive comparison without locale rules.
// Every other character passes unchanged.
std::wstring upperAscii(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

}  // namespace

// Terminates every other process whose image name matches, ignoring ASCII case. The return value
// reflects only the last matching process: 0 if it could not be opened, otherwise
// TerminateProcess's result. It is also 0 when nothing matched or the snapshot failed.
std::int32_t killProcessesByName(const std::string& imageName) {
    std::int32_t result = 0;
    const std::wstring wanted = upperAscii(widen(imageName));
    const DWORD self = GetCurrentProcessId();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry;
    // dwSize must be set before Process32FirstW, which checks it.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Skips the calling process, so a caller with the same image name is not terminated.
        if (entry.th32ProcessID == self) continue;
        size_t length = 0;
        while (length < MAX_PATH && entry.szExeFile[length] != L'\0') ++length;
        const std::wstring name = upperAscii(std::wstring(entry.szExeFile, length));
        // A name is compared both whole and after its last backslash or colon. So an entry
        // "C:\\APP\\CLIENT.EXE" matches a wanted "CLIENT.EXE", and a wanted full path can still
        // match a full entry.
        const size_t cut = name.find_last_of(L"\\:");
        const std::wstring fileName = cut == std::wstring::npos ? name : name.substr(cut + 1);
        if (fileName != wanted && name != wanted) continue;
        const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        if (!process) {
            result = 0;
            continue;
        }
        result = TerminateProcess(process, 0);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return result;
}

// Returns the executable's folder with a trailing separator, added by / L"", or an empty path on
// failure. A return equal to the buffer size means the name was truncated, so the buffer doubles
// and the call repeats: 260, then 520, then 1040 characters.
std::filesystem::path programFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n)).parent_path() / L"";
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path tempFolder() {
    wchar_t buffer[MAX_PATH + 1];
    // When the path does not fit, GetTempPathW returns the size it would need, so any return above
    // MAX_PATH is treated as failure.
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH) return {};
    return fs::path(std::wstring(buffer, n));
}

namespace {

// Profile files are line-based, so a CR or LF would split a section, key or value into another
// line. The explicit length 3 keeps the NUL in the searched set, which a plain C-string literal
// would drop.
void checkProfileText(std::string_view what, const std::string& text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::runtime_error("Invalid " + std::string(what) + " for a settings file: line breaks are not allowed");
}

}  // namespace

// Reads into a 2048-character buffer, so longer values come back cut short. n excludes the
// terminator, so the view holds only the text. The default is returned when the section or key is
// missing.
std::string readProfileString(const std::filesystem::path& file, const std::string& section,
                              const std::string& key, const std::string& defaultValue) {
    wchar_t buffer[2048];
    const DWORD n = GetPrivateProfileStringW(widen(section).c_str(), widen(key).c_str(),
                                             widen(defaultValue).c_str(), buffer, 2048, file.c_str());
    return narrow(std::wstring_view(buffer, n));
}

void writeProfileString(const std::filesystem::path& file, const std::string& section,
                        const std::string& key, const std::string& value) {
    // All three strings are checked before anything is written, so a rejected one throws and
    // leaves the file untouched.
    checkProfileText("section name", section);
    checkProfileText("key name", key);
    checkProfileText("value", value);
    if (!WritePrivateProfileStringW(widen(section).c_str(), widen(key).c_str(), widen(value).c_str(),
                                    file.c_str()))
        throw std::runtime_error("Unable to write to " + pathToUtf8(file) + ": " + systemMessage(GetLastError()));
}

// Starts imageName from folder with the command line "image server site", putting the image name
// first as the child's argv[0]. CreateProcessW may modify the command-line buffer, hence the
// writable null-terminated vector.
bool startClient(const std::filesystem::path& folder, const std::string& imageName,
                 const std::string& server, const std::string& site) {
    const std::wstring application = (folder / widen(imageName)).native();
    std::wstring line = widen(imageName) + L" " + widen(server) + L" " + widen(site);
    std::vector<wchar_t> commandLine(line.begin(), line.end());
    commandLine.push_back(L'\0');
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return false;
    // Both handles are closed at once. The child keeps running, and the caller only learns whether
    // it started.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

bool shellOpen(const std::string& target, const std::string& parameters) {
    const std::wstring wideTarget = widen(target);
    const std::wstring wideParameters = widen(parameters);
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", wideTarget.c_str(), parameters.empty() ? nullptr : wideParameters.c_str(),
                      nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a value above 32 on success; lower values are error codes. Empty
    // parameters are passed as null.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace korvalis::platform
