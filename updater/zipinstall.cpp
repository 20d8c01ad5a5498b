#include "zipinstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "textcodec.h"

namespace korvalis {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr int kMethodStored = 0;
constexpr int kMethodDeflate = 8;
constexpr unsigned kMadeByUnix = 3;
constexpr size_t kChunk = 256 * 1024;

struct UnzCloser {
    void operator()(unzFile file) const { unzClose(file); }
};
using Archive = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzCloser>;

std::string inQuotes(std::string_view text) { return "«" + std::string(text) + "»"; }

std::string systemText(int error) { return std::system_category().message(error); }

[[noreturn]] void fail(const std::string& text) { throw ZipInstallError(text); }

std::string u8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// One central-directory entry as read from the archive.
struct Entry {
    std::string rawName;
    unz_file_info64 info{};
};

// Reads the current entry's header and name; false when the directory is
// damaged at this point.
bool readEntry(unzFile file, Entry& entry) {
    char name[65536];  // a zip name field holds at most 65535 bytes
    if (unzGetCurrentFileInfo64(file, &entry.info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    entry.rawName.assign(name, std::min<size_t>(entry.info.size_filename, sizeof(name) - 1));
    return true;
}

// Walks the central directory in order; `visit` returns nothing and may throw.
template <typename Visit>
void forEachEntry(unzFile file, const std::string& archiveName, Visit visit) {
    const std::string damaged = "Архив обновления " + inQuotes(archiveName) + " повреждён.";
    int status = unzGoToFirstFile(file);
    while (status == UNZ_OK) {
        Entry entry;
        if (!readEntry(file, entry)) fail(damaged);
        visit(entry);
        status = unzGoToNextFile(file);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) fail(damaged);
}

// The entry's name as UTF-8 text for messages, whatever its bytes.
std::string displayName(const std::string& raw, bool utf8) {
    std::string shown = utf8 && isValidUtf8(raw) ? raw : cp437ToUtf8(raw);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';  // a NUL would cut the message short
    return shown;
}

bool invalidPathCharacter(unsigned char c) {
#ifdef _WIN32
    return c < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
#else
    return c == 0;
#endif
}

struct Target {
    fs::path relative;  // empty for the destination itself
    bool folder = false;
};

// Maps an entry name onto a path under the destination. Both '/' and '\\'
// separate folders, so a name means the same on every platform.
Target targetOf(const std::string& name, const std::string& shown) {
    const std::string outside = "Запись " + inQuotes(shown) + " указывает за пределы папки программы.";
    const std::string invalid = "Имя записи " + inQuotes(shown) + " содержит недопустимые символы.";
    if (name.empty()) fail(invalid);
    if (name.front() == '/' || name.front() == '\\') fail(outside);
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        fail(outside);
    for (const char c : name)
        if (invalidPathCharacter(static_cast<unsigned char>(c))) fail(invalid);

    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            if (parts.empty()) fail(outside);
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    Target target;
    target.folder = name.back() == '/' || name.back() == '\\';
    if (parts.empty() && !target.folder) fail(invalid);
    for (const std::string& part : parts) target.relative /= fs::path(std::u8string(part.begin(), part.end()));
    return target;
}

// Buffers and inflate state, shared by all entries of one unpacking so that
// no entry pays for fresh memory.
struct Inflater {
    Inflater() : in(new unsigned char[kChunk]), out(new unsigned char[kChunk]) {}
    ~Inflater() {
        if (initialised) inflateEnd(&z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // A clean raw-deflate stream; false when zlib cannot provide one.
    bool restart() {
        if (initialised) return inflateReset(&z) == Z_OK;
        initialised = inflateInit2(&z, -MAX_WBITS) == Z_OK;
        return initialised;
    }

    z_stream z{};
    bool initialised = false;
    std::unique_ptr<unsigned char[]> in, out;
};

// Writes one file entry: inflated into a temporary file beside the target,
// checked, then renamed over the target.
class FileWriter {
public:
    FileWriter(unzFile archive, Inflater& inflater, const Entry& entry, const fs::path& target,
               const std::string& shown)
        : archive_(archive), inflater_(inflater), entry_(entry), target_(target), shown_(shown) {}

    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
        if (!tempName_.empty()) ::unlink(tempName_.c_str());
        if (opened_) unzCloseCurrentFile(archive_);
    }

    void run() {
        const mode_t mode = chooseMode();
        openTemp(mode);
        copyData();
        if (::close(fd_) != 0) {
            fd_ = -1;
            failWrite(errno);
        }
        fd_ = -1;
        if (::rename(tempName_.c_str(), target_.c_str()) != 0) failWrite(errno);
        tempName_.clear();
    }

private:
    [[noreturn]] void failWrite(int error) {
        fail("Не удалось записать файл " + inQuotes(u8(target_)) + ": " + systemText(error) + ".");
    }

    [[noreturn]] void failDamaged() {
        fail("Запись " + inQuotes(shown_) + " архива повреждена.");
    }

    // Unix-made entries bring their permission bits, at most rwxr-xr-x, so an
    // updated client keeps its run bit. Otherwise a replaced file keeps its
    // mode and a new one is rw-r--r--.
    mode_t chooseMode() {
        struct stat existing {};
        const bool exists = ::lstat(target_.c_str(), &existing) == 0;
        if (exists && S_ISREG(existing.st_mode) && (existing.st_mode & 0222) == 0) failWrite(EACCES);
        if (exists && S_ISDIR(existing.st_mode)) failWrite(EISDIR);
        const mode_t fromArchive = static_cast<mode_t>((entry_.info.external_fa >> 16) & 0755);
        if ((entry_.info.version >> 8) == kMadeByUnix && fromArchive != 0) return fromArchive;
        if (exists && S_ISREG(existing.st_mode)) return existing.st_mode & 07777;
        return 0644;
    }

    void openTemp(mode_t mode) {
        std::string pattern = u8(target_.parent_path() / ".korvalis-XXXXXX");
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) failWrite(errno);
        tempName_ = name.data();
        if (::fchmod(fd_, mode) != 0) failWrite(errno);
    }

    void writeAll(const unsigned char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                failWrite(errno);
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Reads the stored bytes and inflates them here rather than in minizip,
    // which would quietly cut an entry that inflates past its declared size.
    void copyData() {
        int method = 0, level = 0;
        if (unzOpenCurrentFile2(archive_, &method, &level, 1) != UNZ_OK) failDamaged();
        opened_ = true;
        const std::uint64_t declared = entry_.info.uncompressed_size;
        std::uint64_t produced = 0;
        uLong crc = crc32(0, nullptr, 0);
        unsigned char* const in = inflater_.in.get();
        unsigned char* const out = inflater_.out.get();
        z_stream& z = inflater_.z;
        bool streamEnded = method == kMethodStored;
        if (method == kMethodDeflate && !inflater_.restart()) failDamaged();

        auto accept = [&](const unsigned char* data, size_t size) {
            if (size > declared - produced) failBomb();
            crc = crc32(crc, data, static_cast<uInt>(size));
            produced += size;
            writeAll(data, size);
        };

        for (;;) {
            const int got = unzReadCurrentFile(archive_, in, static_cast<unsigned>(kChunk));
            if (got < 0) failDamaged();
            if (got == 0) break;
            if (method == kMethodStored) {
                accept(in, static_cast<size_t>(got));
                continue;
            }
            if (streamEnded) break;  // what follows the stream's end is not data
            z.next_in = in;
            z.avail_in = static_cast<uInt>(got);
            while (z.avail_in > 0 && !streamEnded) {
                z.next_out = out;
                z.avail_out = static_cast<uInt>(kChunk);
                const int status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) failDamaged();
                accept(out, kChunk - z.avail_out);
                streamEnded = status == Z_STREAM_END;
            }
        }
        if (method == kMethodDeflate) {
            // Flush what inflate still holds once the input is used up.
            while (!streamEnded) {
                z.next_out = out;
                z.avail_out = static_cast<uInt>(kChunk);
                const int status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) failDamaged();
                if (kChunk - z.avail_out == 0 && status != Z_STREAM_END) failDamaged();
                accept(out, kChunk - z.avail_out);
                streamEnded = status == Z_STREAM_END;
            }
        }
        if (produced != declared || crc != entry_.info.crc) failDamaged();
        opened_ = false;
        if (unzCloseCurrentFile(archive_) != UNZ_OK) failDamaged();
    }

    [[noreturn]] void failBomb() {
        fail("Запись " + inQuotes(shown_) + " распаковывается больше заявленного размера.");
    }

    unzFile archive_;
    Inflater& inflater_;
    const Entry& entry_;
    fs::path target_;
    std::string shown_;
    int fd_ = -1;
    std::string tempName_;
    bool opened_ = false;
};

void createFolder(const fs::path& folder, const std::string& shown) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder))
        fail("Не удалось создать папку " + inQuotes(u8(folder)) + " (запись " + inQuotes(shown) + ")" +
             (error ? ": " + error.message() : std::string()) + ".");
}

}  // namespace

void extractZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination) {
    const std::string archiveName = u8(archive);
    Archive file(unzOpen64(archive.c_str()));
    if (!file)
        fail("Не удалось открыть архив обновления " + inQuotes(archiveName) +
             ": файл пуст, повреждён или не является zip-архивом.");

    // First pass: the whole directory must read, names are UTF-8 only when
    // every entry says so, and the declared sizes must fit on the disk.
    bool allUtf8 = true;
    std::uint64_t declaredTotal = 0;
    forEachEntry(file.get(), archiveName, [&](const Entry& entry) {
        allUtf8 = allUtf8 && (entry.info.flag & kFlagUtf8) != 0;
        const std::uint64_t size = entry.info.uncompressed_size;
        declaredTotal = size > std::numeric_limits<std::uint64_t>::max() - declaredTotal
                            ? std::numeric_limits<std::uint64_t>::max()
                            : declaredTotal + size;
    });

    createFolder(destination, archiveName);
    std::error_code error;
    const fs::space_info space = fs::space(destination, error);
    if (!error && declaredTotal > space.available)
        fail("Недостаточно места на диске для распаковки " + inQuotes(archiveName) + ": нужно " +
             std::to_string(declaredTotal) + " байт, свободно " + std::to_string(space.available) + ".");

    // Second pass: write each entry in order.
    Inflater inflater;
    forEachEntry(file.get(), archiveName, [&](const Entry& entry) {
        const std::string shown = displayName(entry.rawName, allUtf8);
        if (allUtf8 && !isValidUtf8(entry.rawName))
            fail("Имя записи " + inQuotes(shown) + " содержит недопустимые символы.");
        const std::string name = allUtf8 ? entry.rawName : cp437ToUtf8(entry.rawName);
        const Target target = targetOf(name, shown);
        const fs::path path = destination / target.relative;
        if (target.folder) {
            createFolder(path, shown);
            return;
        }
        if ((entry.info.flag & kFlagEncrypted) != 0)
            fail("Запись " + inQuotes(shown) + " зашифрована.");
        if (entry.info.compression_method != kMethodStored && entry.info.compression_method != kMethodDeflate)
            fail("Запись " + inQuotes(shown) + " сжата неподдерживаемым методом (" +
                 std::to_string(entry.info.compression_method) + ").");
        createFolder(path.parent_path(), shown);
        FileWriter(file.get(), inflater, entry, path, shown).run();
    });
}

}  // namespace korvalis
