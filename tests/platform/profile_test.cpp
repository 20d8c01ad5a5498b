// settings.ini rules, run against both backends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform.h"
#include "temp_folder.h"

namespace {

using korvalis::platform::readProfileString;
using korvalis::platform::writeProfileString;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

// Builds the bytes of a UTF-16LE file: the FF FE byte-order mark, then each code unit low byte
// first. For example u"A" (0x0041) gives FF FE 41 00. Characters beyond U+FFFF are already two
// surrogate units in the u16string and are written unit by unit.
std::string utf16le(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        // c & 0xFF is the low byte, written before the high byte for little-endian order.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// One row of the read table. name labels a failing expectation, content is the whole file as raw
// bytes, and expected is the string the read must return.
struct ReadCase {
    const char* name;
    std::string content;
    std::string expected;
};

// Each case rewrites the same file and reads section "version", key "version" with default "0.1",
// so an expected "0.1" means nothing was found. The table fixes what counts as a section, a key
// and a value. Quotes are dropped only when the first and last characters are the same quote, and
// only the first of two equal keys counts.
TEST(ProfileRead, FollowsTheProfileRules) {
    const ReadCase cases[] = {
        {"plain", "[version]\nversion=1.2\n", "1.2"},
        {"crlf", "[version]\r\nversion=1.2\r\n", "1.2"},
        {"letter case of section and key", "[VERSION]\nVerSion=1.2\n", "1.2"},
        {"empty value stays empty", "[version]\nversion=\n", ""},
        {"key missing", "[version]\nother=1\n", "0.1"},
        {"section missing", "[other]\nversion=9\n", "0.1"},
        {"key of another section", "[other]\nversion=9\n[version]\nx=1\n", "0.1"},
        {"blanks around names and value", "  [version]  \n  version  =  1.2  \n", "1.2"},
        {"double quotes dropped", "[version]\nversion=\"1.2\"\n", "1.2"},
        {"single quotes dropped", "[version]\nversion='1.2'\n", "1.2"},
        {"unmatched quote kept", "[version]\nversion=\"1.2\n", "\"1.2"},
        {"value with equals sign", "[version]\nversion=a=b\n", "a=b"},
        {"no line break at the end", "[version]\nversion=1.2", "1.2"},
        {"blanks inside the brackets", "[ version ]\nversion=1.2\n", "1.2"},
        {"text after the bracket", "[version] note\nversion=1.2\n", "1.2"},
        {"no closing bracket is no section", "[version\nversion=1.2\n", "0.1"},
        {"line without equals sign is no key", "[version]\nversion\n", "0.1"},
        {"semicolon starts a key name, not a comment", "[version]\n;version=1.2\n", "0.1"},
        {"quotes around blanks", "[version]\nversion= \"a b\" \n", "a b"},
        {"only the outer quotes", "[version]\nversion=\"a\"b\"\n", "a\"b"},
        {"lone quote kept", "[version]\nversion=\"\n", "\""},
        {"mixed quotes kept", "[version]\nversion=\"'\n", "\"'"},
        {"tabs around, tab inside", "[version]\n\tversion\t=\ta\tb\t\n", "a\tb"},
        {"first of two keys", "[version]\nversion=1\nversion=2\n", "1"},
        {"utf-8 signature", "\xEF\xBB\xBF[version]\nversion=1.2\n", "1.2"},
#ifndef _WIN32
        // Windows reads an 8-bit file in the ANSI code page; here it is UTF-8.
        {"utf-8 value", "[version]\nversion=1.2 \xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0\n", "1.2 \xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0"},
#endif
        {"utf-16 file", utf16le(u"[version]\r\nversion=2.0 \u0431\u0435\u0442\u0430\r\n"), "2.0 \xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0"},
    };
    // One folder serves all cases; writeFile truncates, so no case sees the previous one's bytes.
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    for (const ReadCase& c : cases) {
        writeFile(ini, c.content);
        // The case name is streamed into the failure message so the failing row can be told apart.
        EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), c.expected) << c.name;
    }
}

// When nothing is found, the default comes back with its trailing blanks removed but its leading
// ones kept: "  0.1  " becomes "  0.1".
TEST(ProfileRead, DefaultLosesTrailingBlanksOnly) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeFile(ini, "[version]\nother=1\n");
    EXPECT_EQ(readProfileString(ini, "version", "version", "  0.1  "), "  0.1");
}

// Neither a missing file nor a missing parent folder is an error; both yield the default.
TEST(ProfileRead, MissingFileGivesTheDefault) {
    TempFolder folder;
    EXPECT_EQ(readProfileString(folder / "settings.ini", "version", "version", "0.1"), "0.1");
    EXPECT_EQ(readProfileString(folder / "no-such-folder" / "settings.ini", "version", "version", "0.1"), "0.1");
}

// A 3000-character value is cut to its first 2047 characters, without an error and without falling
// back to the default.
TEST(ProfileRead, ReadsAtMost2047Characters) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeFile(ini, "[version]\nversion=" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), std::string(2047, 'x'));
}

// Writing to a file that does not exist creates it, and the raw text must hold "version=1.5" with
// no blanks around the equals sign.
TEST(ProfileWrite, CreatesAMissingFile) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeProfileString(ini, "version", "version", "1.5");
    EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), "1.5");
    EXPECT_NE(readFile(ini).find("version=1.5"), std::string::npos);
}

// The section and key are matched without regard to letter case, so "[Version]"/"Version" is
// updated in place. The key of the same name in [other] must stay 9.
TEST(ProfileWrite, ReplacesOnlyThatKeyAndKeepsTheRest) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    const std::string before = "[other]\r\nversion=9\r\n\r\n[Version]\r\nVersion=0.9\r\nextra=1\r\n";
    writeFile(ini, before);
    writeProfileString(ini, "version", "version", "1.6");
#ifndef _WIN32
    // Windows keeps the other lines too; wine, where the Win32 tests run,
    // rewrites the file and drops the blank line.
    EXPECT_EQ(readFile(ini), "[other]\r\nversion=9\r\n\r\n[Version]\r\nVersion=1.6\r\nextra=1\r\n");
#endif
    // These reads must hold on every backend, even where the exact bytes of the file differ.
    EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), "1.6");
    EXPECT_EQ(readProfileString(ini, "other", "version", "0.1"), "9");
    EXPECT_EQ(readProfileString(ini, "version", "extra", "0.1"), "1");
}

// In the first file the section exists without the key, which must land in [version] and not in
// the following [later]. In the second file the section is missing and is added after the existing
// lines.
TEST(ProfileWrite, AddsAMissingKeyOrSection) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeFile(ini, "[version]\r\nother=1\r\n[later]\r\nx=2\r\n");
    writeProfileString(ini, "version", "version", "1.7");
    EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), "1.7");
    EXPECT_EQ(readProfileString(ini, "later", "version", "none"), "none");
    EXPECT_EQ(readProfileString(ini, "later", "x", "none"), "2");

    writeFile(ini, "[other]\r\nx=2\r\n");
    writeProfileString(ini, "version", "version", "1.8");
    EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), "1.8");
    EXPECT_EQ(readProfileString(ini, "other", "x", "none"), "2");
    // rfind with position 0 only matches at the very start, so the file must still begin with its
    // original [other] section.
    EXPECT_EQ(readFile(ini).rfind("[other]\r\nx=2\r\n", 0), 0u);
}

// The value is passed as UTF-8. In a file that starts with the UTF-16LE mark it must be stored as
// UTF-16LE, and it must read back as the same UTF-8.
TEST(ProfileWrite, Utf16FileStaysUtf16) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeFile(ini, utf16le(u"[version]\r\nversion=0.9\r\n"));
    writeProfileString(ini, "version", "version", "2.0 \xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0");
    const std::string bytes = readFile(ini);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // substr(2) drops the byte-order mark from the expected line so it can be found in the middle
    // of the file.
    EXPECT_NE(bytes.find(utf16le(u"version=2.0 \u0431\u0435\u0442\u0430").substr(2)), std::string::npos);
    EXPECT_EQ(readProfileString(ini, "version", "version", "0.1"), "2.0 \xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0");
}

// The parent folder does not exist, so the write must throw a std::runtime_error whose message
// names the file. Reaching FAIL means nothing was thrown.
TEST(ProfileWrite, FailureThrowsAReadableError) {
    TempFolder folder;
    const auto ini = folder / "missing-folder" / "settings.ini";
    try {
        writeProfileString(ini, "version", "version", "1.0");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("settings.ini"), std::string::npos) << error.what();
    }
}

// Written as is, this value would add an [evil] section. The write must throw and leave the file
// byte for byte unchanged.
TEST(ProfileWrite, RefusesLineBreaksThatWouldAddLines) {
    TempFolder folder;
    const auto ini = folder / "settings.ini";
    writeFile(ini, "[version]\nversion=1.0\n");
    EXPECT_THROW(writeProfileString(ini, "version", "version", "2.0\n[evil]\nx=1"), std::runtime_error);
    EXPECT_EQ(readFile(ini), "[version]\nversion=1.0\n");
}

}  // namespace
