// Linux backend of the platform layer.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace korvalis::platform {

namespace fs = std::filesystem;

std::filesystem::path pathFromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// Single instance: an abstract-namespace socket. The kernel drops the name
// with the last descriptor, so even kill -9 releases it; SOCK_CLOEXEC keeps
// started children from holding it.

InstanceLock createSingleInstanceLock(const std::string& name) {
    const std::string lockName = name + "-" + std::to_string(::getuid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (lockName.empty() || lockName.size() + 1 > sizeof(address.sun_path) ||
        lockName.find('\0') != std::string::npos)
        return InstanceLock::Failed;
    // sun_path[0] stays NUL: the abstract namespace.
    std::memcpy(address.sun_path + 1, lockName.data(), lockName.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + lockName.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return InstanceLock::Failed;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return InstanceLock::Acquired;  // fd is kept open for the process's life
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? InstanceLock::AlreadyRunning : InstanceLock::Failed;
}

const char* clientImageName() { return "Korvalis"; }

// ---------------------------------------------------------------------------
// Terminating processes by executable name.

namespace {

std::string upperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The executable's full name: /proc/PID/exe, else argv[0]. Never `comm`,
// which the kernel cuts at 15 characters.
std::optional<std::string> executableName(const std::string& pid) {
    const std::string base = "/proc/" + pid;
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink((base + "/exe").c_str(), buffer.data(), buffer.size());
    if (n > 0 && static_cast<size_t>(n) < buffer.size()) {
        std::string name(buffer.data(), static_cast<size_t>(n));
        static constexpr std::string_view deleted = " (deleted)";
        if (name.size() > deleted.size() && name.ends_with(deleted))
            name.resize(name.size() - deleted.size());
        return name;
    }
    std::ifstream cmdline(base + "/cmdline", std::ios::binary);
    std::string argv0;
    if (!cmdline || !std::getline(cmdline, argv0, '\0') || argv0.empty()) return std::nullopt;
    return argv0;
}

bool nameMatches(const std::string& fullName, const std::string& wantedUpper) {
    const size_t slash = fullName.rfind('/');
    const std::string fileName = slash == std::string::npos ? fullName : fullName.substr(slash + 1);
    return upperAscii(fileName) == wantedUpper || upperAscii(fullName) == wantedUpper;
}

}  // namespace

std::int32_t killProcessesByName(const std::string& imageName) {
    std::int32_t result = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    const std::string wanted = upperAscii(imageName);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pidText = entry->d_name;
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
        if (pid <= 0 || pid == self) continue;
        const auto name = executableName(pidText);
        if (!name || !nameMatches(*name, wanted)) continue;
        // Another user's process (EPERM) or one that has ended (ESRCH) is a
        // failed attempt; the walk goes on.
        result = ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    }
    ::closedir(proc);
    return result;
}

// ---------------------------------------------------------------------------
// Folders.

std::filesystem::path programFolder() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return exe.parent_path() / "";
}

std::filesystem::path tempFolder() {
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) {
        std::error_code error;
        if (fs::is_directory(tmpdir, error)) return fs::path(tmpdir) / "";
    }
    return fs::path("/tmp/");
}

// ---------------------------------------------------------------------------
// Starting programs. The parent keeps running (the client may outlive it), so
// a detached thread reaps each child and no zombie is left behind.

namespace {

bool spawnDetached(const char* program, const std::vector<std::string>& args, bool searchPath) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec (missing file, no run bit) through the
    // return value, so a nonzero result covers every way it cannot start.
    const int error = searchPath ? ::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ)
                                 : ::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ);
    if (error != 0) return false;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child still runs; it only stays a zombie after it ends.
    }
    return true;
}

}  // namespace

bool startClient(const std::filesystem::path& folder, const std::string& imageName,
                 const std::string& server, const std::string& site) {
    const fs::path program = folder / pathFromUtf8(imageName);
    return spawnDetached(program.c_str(), {imageName, server, site}, false);
}

bool shellOpen(const std::string& target, const std::string& /*parameters*/) {
    // xdg-open takes exactly one argument and rejects any other, so there is
    // no way to hand parameters on; the target is opened without them.
    return spawnDetached("xdg-open", {"xdg-open", target}, true);
}

// ---------------------------------------------------------------------------
// Profile (INI) files, with the observable rules of the Windows profile API:
// section and key match without regard to ASCII letter case; blanks around
// names and values are dropped; one pair of matching quotes around a value is
// dropped; the first matching section and key count. Writes change only the
// one line (or add it) and keep every other byte.

namespace {

constexpr size_t kMaxProfileChars = 2047;  // a 2048-character buffer with its NUL

enum class Encoding { Bytes, Utf8Bom, Utf16Le };

struct ProfileText {
    Encoding encoding = Encoding::Bytes;
    std::string text;  // UTF-8 (WTF-8 for stray surrogates of a UTF-16 file), no BOM
};

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point at `i`; an invalid byte decodes as itself (Latin-1)
// so that nothing is lost.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return b;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += len;
    return c;
}

std::string utf16LeToUtf8(std::string_view bytes) {
    std::string out;
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t k) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                     (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
    };
    for (size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        if (u >= 0xD800 && u < 0xDC00 && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) < 0xE000) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
            ++k;
        } else {
            appendUtf8(out, u);  // a stray surrogate round-trips as itself
        }
    }
    return out;
}

std::string utf8ToUtf16Le(std::string_view text) {
    std::string out;
    auto put = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (size_t i = 0; i < text.size();) {
        const char32_t c = nextCodePoint(text, i);
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// Reads the file; nullopt when it is missing, throws when it exists but
// cannot be read.
std::optional<ProfileText> loadProfile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code error;
        if (!fs::exists(file, error) && !error) return std::nullopt;
        throw std::runtime_error("Unable to read " + pathToUtf8(file));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("Unable to read " + pathToUtf8(file));
    ProfileText profile;
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        profile.encoding = Encoding::Utf16Le;
        profile.text = utf16LeToUtf8(std::string_view(bytes).substr(2));
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        profile.encoding = Encoding::Utf8Bom;
        profile.text = bytes.substr(3);
    } else {
        profile.text = std::move(bytes);
    }
    return profile;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

struct Line {
    size_t begin = 0;  // first byte of the line
    size_t end = 0;    // end of its content, before the line break
    size_t next = 0;   // first byte after the line break
};

std::vector<Line> splitLines(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        Line line{pos, nl == std::string::npos ? text.size() : nl, nl == std::string::npos ? text.size() : nl + 1};
        if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

// A section header's name, or nullopt when the line is not one.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    line.remove_prefix(1);
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;  // not a header without its bracket
    return trim(line.substr(0, close));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyLine> keyLine(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return KeyLine{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

struct Found {
    bool sectionFound = false;
    size_t sectionLine = 0;   // index of the header line
    size_t lastEntryLine = 0; // index of the section's last non-blank line
    std::optional<size_t> keyLine;
};

Found findKey(const std::string& text, const std::vector<Line>& lines, std::string_view section,
              std::string_view key) {
    Found found;
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line(text.data() + lines[i].begin, lines[i].end - lines[i].begin);
        if (const auto name = sectionName(line)) {
            if (inSection) break;  // the first matching section counts
            if (equalsIgnoreAsciiCase(*name, section)) {
                inSection = true;
                found.sectionFound = true;
                found.sectionLine = found.lastEntryLine = i;
            }
            continue;
        }
        if (!inSection) continue;
        if (!trim(line).empty()) found.lastEntryLine = i;
        if (const auto kv = keyLine(line); kv && equalsIgnoreAsciiCase(kv->key, key)) {
            found.keyLine = i;
            break;
        }
    }
    return found;
}

std::string limitChars(std::string_view value) {
    // Counted in UTF-16 units, as the Windows buffer counts them.
    size_t units = 0, i = 0;
    while (i < value.size()) {
        size_t next = i;
        const char32_t c = nextCodePoint(value, next);
        const size_t width = c >= 0x10000 ? 2 : 1;
        if (units + width > kMaxProfileChars) break;
        units += width;
        i = next;
    }
    return std::string(value.substr(0, i));
}

void checkProfileText(std::string_view what, std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw std::runtime_error("Invalid " + std::string(what) + " for a settings file: line breaks are not allowed");
}

std::string errnoText(int error) { return std::system_category().message(error); }

// Writes `bytes` next to `target` and renames it over the target, so that a
// crash leaves either the old or the new file.
void replaceFile(const fs::path& target, const std::string& bytes) {
    const std::string failure = "Unable to write to " + pathToUtf8(target) + ": ";
    std::string pattern = pathToUtf8(target.parent_path() / ("." + pathToUtf8(target.filename()) + ".XXXXXX"));
    if (target.parent_path().empty()) pattern = "." + pathToUtf8(target.filename()) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(failure + errnoText(errno));
    const std::string tempName(name.data());
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(tempName.c_str());
        throw std::runtime_error(failure + errnoText(error));
    };
    struct stat st {};
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0) fail(errno);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        throw std::runtime_error(failure + errnoText(error));
    }
    if (::rename(tempName.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        throw std::runtime_error(failure + errnoText(error));
    }
}

}  // namespace

std::string readProfileString(const std::filesystem::path& file, const std::string& section,
                              const std::string& key, const std::string& defaultValue) {
    // Like the Windows API, blanks at the end of the default are dropped.
    const std::string fallback = limitChars(std::string_view(defaultValue).substr(
        0, std::string_view(defaultValue).find_last_not_of(' ') + 1));
    std::optional<ProfileText> profile;
    try {
        profile = loadProfile(file);
    } catch (const std::runtime_error&) {
        return fallback;
    }
    if (!profile) return fallback;
    const std::vector<Line> lines = splitLines(profile->text);
    const Found found = findKey(profile->text, lines, trim(section), trim(key));
    if (!found.keyLine) return fallback;
    const Line& line = lines[*found.keyLine];
    std::string_view value =
        keyLine(std::string_view(profile->text.data() + line.begin, line.end - line.begin))->value;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return limitChars(value);
}

void writeProfileString(const std::filesystem::path& file, const std::string& section,
                        const std::string& key, const std::string& value) {
    checkProfileText("section name", section);
    checkProfileText("key name", key);
    checkProfileText("value", value);
    if (trim(section).empty() || trim(key).empty())
        throw std::runtime_error("Unable to write to " + pathToUtf8(file) + ": empty section or key name");

    // A symbolic link is followed, so that the file it names is the one updated.
    std::error_code error;
    fs::path target = file;
    if (fs::is_symlink(file, error)) {
        const fs::path resolved = fs::weakly_canonical(file, error);
        if (!error) target = resolved;
    }

    std::optional<ProfileText> loaded = loadProfile(target);
    ProfileText profile = loaded ? std::move(*loaded) : ProfileText{};
    std::string& text = profile.text;
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::vector<Line> lines = splitLines(text);
    const Found found = findKey(text, lines, trim(section), trim(key));

    if (found.keyLine) {
        const Line& line = lines[*found.keyLine];
        const std::string_view current(text.data() + line.begin, line.end - line.begin);
        const std::string keyAsWritten(keyLine(current)->key);
        const size_t indent = current.find_first_not_of(" \t");
        text.replace(line.begin, line.end - line.begin,
                     std::string(current.substr(0, indent)) + keyAsWritten + "=" + value);
    } else if (found.sectionFound) {
        const Line& after = lines[found.lastEntryLine];
        std::string insert = std::string(trim(key)) + "=" + value + eol;
        if (after.next == after.end) insert = eol + insert;  // last line had no line break
        text.insert(after.next, insert);
    } else {
        std::string insert;
        if (!text.empty() && text.back() != '\n') insert += eol;
        insert += "[" + std::string(trim(section)) + "]" + eol + std::string(trim(key)) + "=" + value + eol;
        text += insert;
    }

    std::string bytes;
    switch (profile.encoding) {
        case Encoding::Utf16Le: bytes = "\xFF\xFE" + utf8ToUtf16Le(text); break;
        case Encoding::Utf8Bom: bytes = "\xEF\xBB\xBF" + text; break;
        case Encoding::Bytes: bytes = std::move(text); break;
    }
    replaceFile(target, bytes);
}

}  // namespace korvalis::platform
