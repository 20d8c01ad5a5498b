// Unpacking update packages: order, names, traversal, methods, damage,
// unwritable targets, permission bits and size limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "zip_fixture.h"
#include "zipinstall.h"

namespace {

namespace fs = std::filesystem;
using korvalis::extractZipFile;
using korvalis::ZipInstallError;
using korvalis::test::buildZip;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::unixEntry;
using korvalis::test::writeFile;
using korvalis::test::ZipEntry;

// Bit 11 of the general-purpose flags marks a name as UTF-8.
constexpr std::uint16_t kUtf8 = 1 << 11;

// Going through std::u8string makes the path take the bytes as UTF-8, whatever the narrow encoding
// is.
fs::path u8path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

class ZipInstall : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // Starts over with an empty program folder, for tables of cases.
    void fresh() {
        // Emplacing replaces the previous TempFolder, and root_ and dest_ are recomputed from the
        // new one, so table cases do not see each other's files.
        folder_.emplace("zip");
        root_ = folder_->path();
        dest_ = root_ / "program";
        fs::create_directories(dest_);
    }

    // The package lives in the program folder, as the updater saves it there.
    fs::path package(const std::string& bytes) {
        // The package sits inside the destination folder, so the extraction has to leave
        // update.zip in place among the files it writes.
        const fs::path file = dest_ / "update.zip";
        writeFile(file, bytes);
        return file;
    }

    // Runs the unpacking, expecting it to fail; returns the error text.
    std::string failure(const std::string& bytes) {
        // Only ZipInstallError counts as the expected failure. Any other exception propagates and
        // fails the test.
        try {
            extractZipFile(package(bytes), dest_);
        } catch (const ZipInstallError& error) {
            return error.what();
        }
        ADD_FAILURE() << "unpacking did not fail";
        return {};
    }

    // Everything under the test's root, relative, with no temporaries.
    std::vector<std::string> strayFiles() const {
        // Collects every path under root_ whose name carries the temporary prefix. Tests expect
        // none, after both success and failure, so partial writes must be cleaned up.
        std::vector<std::string> found;
        for (const auto& item : fs::recursive_directory_iterator(root_))
            if (item.path().filename().string().starts_with(".korvalis-")) found.push_back(item.path().string());
        return found;
    }

    // Held in an optional so that fresh can swap the folder in the middle of a test.
    std::optional<TempFolder> folder_;
    fs::path root_, dest_;
};

// ---------------------------------------------------------------------------

TEST_F(ZipInstall, WritesFilesAndFoldersAndKeepsThePackage) {
    // The length is given explicitly, so the embedded NUL bytes stay part of the data.
    const std::string binary("\0\1\2\xff data \0", 11);
    // Leftover bytes past "new readme" would show in the read-back, so this checks that a replaced
    // file is cut to its new length.
    writeFile(dest_ / "readme.txt", std::string(5000, 'o'));  // longer than the new one
    // Covers a folder entry, a stored entry (method 0), an empty file, folders implied only by a
    // path, and a name with "." and ".." that still resolves inside the folder.
    const auto archive = package(buildZip({
        {"readme.txt", "new readme"},
        {"sub/", ""},
        {"sub/deeper/data.bin", binary, 0},
        {"empty.txt", ""},
        {"implied/folder/file.txt", std::string(100000, 'z')},
        {"./dot/../plain.txt", "plain"},
    }));
    extractZipFile(archive, dest_);

    EXPECT_EQ(readFile(dest_ / "readme.txt"), "new readme");
    EXPECT_TRUE(fs::is_directory(dest_ / "sub"));
    EXPECT_EQ(readFile(dest_ / "sub" / "deeper" / "data.bin"), binary);
    EXPECT_TRUE(fs::is_regular_file(dest_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(dest_ / "empty.txt"), 0u);
    EXPECT_EQ(readFile(dest_ / "implied" / "folder" / "file.txt"), std::string(100000, 'z'));
    EXPECT_EQ(readFile(dest_ / "plain.txt"), "plain");
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ZipInstall, ReadsArchivesOfAnOrdinaryWriter) {
    // minizip's own writer: local headers, data descriptors and all.
    const fs::path archive = root_ / "ordinary.zip";
    // Unlike buildZip, this path goes through an ordinary writer, so the extractor must accept
    // what such a writer produces.
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    const std::vector<std::pair<std::string, std::string>> files{
        {"Korvalis", std::string(70000, 'k')}, {"html/loading.html", "<html></html>"}};
    for (const auto& [name, data] : files) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

    extractZipFile(archive, dest_);
    for (const auto& [name, data] : files) EXPECT_EQ(readFile(dest_ / name), data) << name;
}

// Method 12 is refused, so extraction stops at that entry. The earlier entry stays written, the
// bad one and every later one are absent, and the message names the entry.
TEST_F(ZipInstall, StopsAtTheFailingEntryAndKeepsThoseBefore) {
    const std::string message = failure(buildZip({
        {"first.txt", "1"},
        {"bad.bin", "x", 12},
        {"after.txt", "3"},
    }));
    EXPECT_EQ(readFile(dest_ / "first.txt"), "1");
    EXPECT_FALSE(fs::exists(dest_ / "bad.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "after.txt"));
    EXPECT_NE(message.find("bad.bin"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------

TEST_F(ZipInstall, DecodesNamesAsUtf8OnlyWhenEveryEntrySaysSo) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::vector<std::string> expected;  // UTF-8 paths
    };
    const std::string eAcuteUtf8 = "\xC3\xA9";
    // Names are decoded as UTF-8 only when every entry carries bit 11. One unflagged entry makes
    // all names read as code page 437, so each byte of the flagged é becomes a character of its
    // own.
    const std::vector<Case> cases{
        {"all flagged: UTF-8",
         {{"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/caf" + eAcuteUtf8 + ".txt", "a", 8, kUtf8},
          {"b" + eAcuteUtf8 + ".txt", "b", 8, kUtf8}},
         {"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/caf" + eAcuteUtf8 + ".txt", "b" + eAcuteUtf8 + ".txt"}},
        {"none flagged: code page 437",
         {{"caf\x82.txt", "a"}, {"\x8E\x94.txt", "b"}},
         {"caf" + eAcuteUtf8 + ".txt", "\xC3\x84\xC3\xB6.txt"}},
        {"one unflagged: all code page 437",
         {{"x" + eAcuteUtf8 + ".txt", "a", 8, kUtf8}, {"plain.txt", "b"}},
         // 0xC3 0xA9 read as code page 437: box drawing and "reversed not".
         {"x\xE2\x94\x9C\xE2\x8C\x90.txt", "plain.txt"}},
    };
    for (const Case& c : cases) {
        fresh();
        extractZipFile(package(buildZip(c.entries)), dest_);
        for (const std::string& name : c.expected)
            EXPECT_TRUE(fs::is_regular_file(dest_ / u8path(name))) << c.what << ": " << name;
    }
}

// Each bad name follows a good entry, so the test checks both that the refusal stops extraction
// and that earlier entries stay. The names cover parent escapes, roots with either slash, drive
// letters, an embedded NUL, an empty name, and one that resolves to the folder itself.
TEST_F(ZipInstall, RefusesNamesOutsideTheFolderOrNoPathCanHold) {
    const std::vector<std::string> names{
        "../evil.txt", "a/../../evil.txt", "/evil.txt", "\\evil.txt", "..\\evil.txt",
        "C:/evil.txt", "c:evil.txt",       std::string("nul\0.txt", 8),
        "",            "a/..",
    };
    for (const std::string& name : names) {
        fresh();
        const std::string message = failure(buildZip({{"first.txt", "1"}, {name, "evil"}}));
        EXPECT_FALSE(message.empty()) << "name " << name;
        // Only names containing evil.txt are checked in the message. The empty, NUL and "a/.."
        // names carry no such text to look for.
        if (name.find("evil.txt") != std::string::npos)
            EXPECT_NE(message.find(name), std::string::npos) << "the text names the entry: " << message;
        EXPECT_EQ(readFile(dest_ / "first.txt"), "1") << name;
        // Walks the whole root, not just dest_, so a write that escaped the folder would be found.
        for (const auto& item : fs::recursive_directory_iterator(root_))
            EXPECT_NE(item.path().filename(), "evil.txt") << name << " wrote " << item.path();
    }
    // Flagged UTF-8 that is not UTF-8.
    EXPECT_FALSE(failure(buildZip({{"bad\xFF.txt", "x", 8, kUtf8}})).empty());
    EXPECT_FALSE(fs::exists(dest_ / "bad\xFF.txt"));
}

// ---------------------------------------------------------------------------

TEST_F(ZipInstall, RefusesMethodsOtherThanStoredAndDeflate) {
    // For methods other than 0 and 8, the fixture stores data raw. The message must name the entry
    // and give the method in parentheses, for example "(12)".
    for (const std::uint16_t method : {1, 9, 12, 14, 93, 99}) {
        fresh();
        const std::string message = failure(buildZip({{"packed.bin", "data", method}}));
        EXPECT_NE(message.find("packed.bin"), std::string::npos) << method << ": " << message;
        EXPECT_NE(message.find("(" + std::to_string(method) + ")"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dest_ / "packed.bin"));
    }
    fresh();
    // Flags value 1 sets bit 0, the encryption bit; even a stored entry with it must be refused by
    // name.
    ZipEntry encrypted{"secret.txt", "data", 0, 1};
    EXPECT_NE(failure(buildZip({encrypted})).find("secret.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(dest_ / "secret.txt"));
}

// The offsets below assume a 30-byte local header followed by the five-byte name "a.txt", so 30 +
// 5 is the first data byte.
TEST_F(ZipInstall, RefusesEmptyAndDamagedArchives) {
    const std::string good = buildZip({{"a.txt", std::string(3000, 'a')}, {"b.txt", "b"}});
    std::string badStored = buildZip({{"a.txt", "stored text", 0}});
    // Flipping a data byte leaves sizes and headers consistent, and stored data has no stream
    // structure to break.
    badStored[30 + 5 + 3] ^= 0x20;  // only the checksum can tell
    std::string badCentral = good;
    // Overwrites the second byte of the first "PK\1\2" signature.
    badCentral[badCentral.find("PK\x01\x02", 0, 4) + 1] = 'X';  // first directory record
    std::string badData = good;
    badData[30 + 5 + 2] ^= 0x55;  // inside the first entry's deflate stream
    std::string shortData = good;
    // Byte 25 of a central record is the second byte of the uncompressed size (bytes 24 to 27). So
    // 3000 = 0x0BB8 becomes 0x0CB8.
    shortData[shortData.find("PK\x01\x02", 0, 4) + 25] = 0x0C;  // declares 3256 bytes, holds 3000

    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty file", ""},
        {"not a zip", std::string(1000, 'q')},
        {"truncated end record", good.substr(0, good.size() - 10)},
        {"damaged directory record", badCentral},
        {"damaged data", badData},
        {"damaged stored data", badStored},
        {"data shorter than declared", shortData},
    };
    // Each case starts fresh with an old a.txt. Whatever the damage, the extractor has to detect
    // it before replacing the target and clean up its temporaries.
    for (const auto& [what, bytes] : cases) {
        fresh();
        writeFile(dest_ / "a.txt", "old");
        EXPECT_FALSE(failure(bytes).empty()) << what;
        EXPECT_EQ(readFile(dest_ / "a.txt"), "old") << what << ": a damaged entry must not replace the file";
        EXPECT_TRUE(strayFiles().empty()) << what;
    }
}

// ---------------------------------------------------------------------------

TEST_F(ZipInstall, FileThatCannotBeReplacedFailsItsEntry) {
    // first.txt comes before target, showing that entries written before an unwritable one are
    // kept.
    const std::string archive = buildZip({{"first.txt", "1"}, {"target", "new"}});
    // Read-only file: refused even for root, as Windows refuses it.
    writeFile(dest_ / "target", "old");
    fs::permissions(dest_ / "target", fs::perms::owner_read | fs::perms::group_read);
    std::string message = failure(archive);
    EXPECT_NE(message.find("target"), std::string::npos) << message;
    EXPECT_EQ(readFile(dest_ / "target"), "old");
    EXPECT_EQ(readFile(dest_ / "first.txt"), "1");

    // A folder where the file should go.
    fresh();
    // A folder with content sits where the file should go; the failure must leave it and its
    // content intact.
    fs::create_directories(dest_ / "target" / "inside");
    EXPECT_FALSE(failure(archive).empty());
    EXPECT_TRUE(fs::is_directory(dest_ / "target" / "inside"));

    // A file where a folder should go.
    fresh();
    // A plain file blocks the path; both a nested file entry and a folder entry with that name
    // must fail and leave the file as it was.
    writeFile(dest_ / "blocker", "file");
    EXPECT_FALSE(failure(buildZip({{"blocker/inner.txt", "x"}})).empty());
    EXPECT_FALSE(failure(buildZip({{"blocker/", ""}})).empty());
    EXPECT_EQ(readFile(dest_ / "blocker"), "file");
    EXPECT_TRUE(strayFiles().empty());
}

// Unix bits are masked to at most 0755, so 0100777 gives 0755 and 0600 stays 0600, while setuid is
// dropped. A DOS entry, or a Unix entry with no bits, gives 0644 for a new file and keeps an
// existing file's mode.
TEST_F(ZipInstall, AppliesUnixPermissionBitsWithinRwxrXrX) {
    struct Case {
        const char* what;
        ZipEntry entry;
        std::optional<fs::perms> existing;
        unsigned expected;
    };
    ZipEntry dos{"f", "x"};
    ZipEntry unixNoMode = unixEntry("f", "x", 0);
    const std::vector<Case> cases{
        {"unix rwxrwxrwx", unixEntry("f", "x", 0100777), std::nullopt, 0755},
        {"unix rw-------", unixEntry("f", "x", 0100600), std::nullopt, 0600},
        {"unix setuid dropped", unixEntry("f", "x", 0104755), std::nullopt, 0755},
        {"unix replaces a mode", unixEntry("f", "x", 0100755), fs::perms::owner_read | fs::perms::owner_write, 0755},
        {"dos: new file", dos, std::nullopt, 0644},
        {"dos: replaced file keeps its mode", dos, fs::perms::owner_all, 0700},
        {"unix without bits: like dos", unixNoMode, std::nullopt, 0644},
    };
    for (const Case& c : cases) {
        fresh();
        if (c.existing) {
            writeFile(dest_ / "f", "old");
            fs::permissions(dest_ / "f", *c.existing);
        }
        extractZipFile(package(buildZip({c.entry})), dest_);
        struct stat st {};
        // stat reads the raw st_mode, so masking with 07777 would expose setuid or sticky bits if
        // any were kept.
        ASSERT_EQ(::stat((dest_ / "f").c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.what;
        EXPECT_EQ(readFile(dest_ / "f"), "x") << c.what;
    }
}

TEST_F(ZipInstall, NeverCreatesASymlink) {
    // Mode 0120777 marks a symbolic link. The entry must still become a regular file holding the
    // link text.
    extractZipFile(package(buildZip({unixEntry("link", "/etc/passwd", 0120777)})), dest_);
    EXPECT_FALSE(fs::is_symlink(dest_ / "link"));
    EXPECT_EQ(readFile(dest_ / "link"), "/etc/passwd");

    // An existing link is replaced, not written through.
    fresh();
    writeFile(root_ / "outside.txt", "untouched");
    // A link inside dest_ points to a file outside it; extraction must replace the link itself and
    // leave its target alone.
    fs::create_symlink(root_ / "outside.txt", dest_ / "via-link.txt");
    extractZipFile(package(buildZip({{"via-link.txt", "new"}})), dest_);
    EXPECT_FALSE(fs::is_symlink(dest_ / "via-link.txt"));
    EXPECT_EQ(readFile(dest_ / "via-link.txt"), "new");
    EXPECT_EQ(readFile(root_ / "outside.txt"), "untouched");
}

// ---------------------------------------------------------------------------

TEST_F(ZipInstall, StopsAnEntryThatInflatesPastItsDeclaredSize) {
    // Four MiB of zeros deflates to a few kilobytes but declares 1000 bytes, and the stored entry
    // declares 10 of its 5000. Each must be stopped once its output passes the declared size,
    // leaving neither the file nor temporaries.
    ZipEntry deflated{"bomb.bin", std::string(4 << 20, '\0')};
    deflated.declaredSize = 1000;
    ZipEntry stored{"stored.bin", std::string(5000, 's'), 0};
    stored.declaredSize = 10;
    for (const ZipEntry& entry : {deflated, stored}) {
        fresh();
        const std::string message = failure(buildZip({{"first.txt", "1"}, entry}));
        EXPECT_NE(message.find(entry.name), std::string::npos) << message;
        EXPECT_NE(message.find("больше заявленного размера"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dest_ / entry.name));
        EXPECT_TRUE(strayFiles().empty());
    }
}

// Each empty stored entry declares 0xFFFFFF00 bytes, and count is two more than the free space
// holds. With 100 GiB free, that is 25 + 2 = 27 entries, so the summed declared sizes exceed the
// space.
TEST_F(ZipInstall, RefusesDeclaredSizesBeyondTheFreeSpace) {
    const std::uint64_t available = fs::space(dest_).available;
    const std::uint64_t perEntry = 0xFFFFFF00u;
    const std::uint64_t count = available / perEntry + 2;
    // The fixture's entry count is 16 bits wide, so a larger count could not be listed in one
    // archive.
    ASSERT_LT(count, 65535u) << "too much free space to test";
    std::vector<ZipEntry> entries{{"first.txt", "1"}};
    for (std::uint64_t i = 0; i < count; ++i) {
        ZipEntry entry{"huge" + std::to_string(i) + ".bin", "", 0};
        entry.declaredSize = perEntry;
        entries.push_back(entry);
    }
    // first.txt is also absent afterwards, which shows the sizes are summed over all entries
    // before the first one is written.
    EXPECT_FALSE(failure(buildZip(entries)).empty());
    // Refused before anything is written.
    EXPECT_FALSE(fs::exists(dest_ / "first.txt"));
}

}  // namespace
