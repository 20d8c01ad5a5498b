/*
 * Checks that writePackageZip produces byte-identical archives for identical files, whatever the
 * write order and timestamps, and that it refuses input it cannot store faithfully. readZip reads
 * each archive back with minizip, recording the name, flag, method and DOS date of every entry. It
 * also inflates each entry's content, so CRC failures surface. makeClient builds the same tree
 * twice, one copy written in reverse order and with one changed modification time.
 */
#include "packagezip.h"
#include "publisherror.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace korvalis::publish;
namespace fs = std::filesystem;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

namespace {

struct ReadEntry {
  std::string name;
  unsigned long flag = 0;
  unsigned long method = 0;
  unsigned long dosDate = 0;
  std::string content;
};

// An unreadable archive yields no entries, which the tests then see as a size or content mismatch.
std::vector<ReadEntry> readZip(const fs::path& zip) {
  std::vector<ReadEntry> entries;
  unzFile uf = unzOpen64(zip.c_str());
  if (!uf) return entries;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info;
    char name[512];
    unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    // Entries are recorded even when their data cannot be opened, so a broken entry still shows up
    // in the name list.
    ReadEntry e{name, info.flag, info.compression_method, info.dosDate, {}};
    if (unzOpenCurrentFile(uf) == UNZ_OK) {
      char buf[4096];
      int n;
      while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<std::size_t>(n));
      // The read loop ends with 0 at the end of the data and with a negative code on errors such
      // as a CRC mismatch.
      EXPECT_EQ(n, 0) << "CRC or inflate failure in " << e.name;
      unzCloseCurrentFile(uf);
    }
    entries.push_back(e);
  }
  unzClose(uf);
  return entries;
}

// The same client files, written in a different order and at different times.
void makeClient(const fs::path& dir, bool reversed) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"Korvalis", std::string(50000, 'k')}, {"loading.html", "<html>loading</html>"},
      {"locales/ru.pak", "ru"}, {"Ünïcode.txt", "utf-8 name"}, {"empty.dat", ""}};
  if (reversed) std::reverse(files.begin(), files.end());
  for (const auto& [name, text] : files) writeFile(dir / name, text);
  fs::create_directories(dir / "cache");
  // The executable mode is set in both copies, so only order and time differ.
  chmod((dir / "Korvalis").c_str(), 0755);
  if (reversed) {
    // In the reversed copy only, both the access and modification times of loading.html are set to
    // 1000000 seconds after the epoch.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, (dir / "loading.html").c_str(), times, 0);
  }
}

}  // namespace

TEST(PackageZip, SameFilesGiveSameBytesWithRelativeSortedUtf8Entries) {
  TempFolder t;
  makeClient(t / "a", false);
  makeClient(t / "b", true);
  writePackageZip(t / "a", t / "a.zip");
  writePackageZip(t / "b", t / "b.zip");
  // Equal bytes show that neither creation order nor timestamps leak into the archive.
  ASSERT_EQ(readFile(t / "a.zip"), readFile(t / "b.zip"));

  const auto entries = readZip(t / "a.zip");
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // Bit 11 of the general-purpose flag marks the entry name as UTF-8.
    EXPECT_TRUE(e.flag & (1u << 11)) << e.name << " lacks the UTF-8 flag";
    if (!e.name.ends_with('/')) EXPECT_EQ(e.method, 8u) << e.name << " is not deflated";
    // In the DOS date layout, the year offset sits at bit 25, the month at bit 21 and the day at
    // bit 16; here the offset is 0, month and day are 1, and every time bit is zero.
    EXPECT_EQ(e.dosDate, (0u << 25) | (1u << 21) | (1u << 16)) << e.name;  // 1980-01-01 00:00
  }
  // Names sort by bytes, so uppercase 'K' comes before lowercase letters and the UTF-8 lead byte
  // of 'Ü' after all ASCII; each folder, the empty cache folder included, is its own entry ending
  // in '/'.
  EXPECT_EQ(names, (std::vector<std::string>{"Korvalis", "cache/", "empty.dat", "loading.html", "locales/",
                                             "locales/ru.pak", "Ünïcode.txt"}));
  EXPECT_EQ(entries[0].content, std::string(50000, 'k'));
  EXPECT_EQ(entries[5].content, "ru");
  EXPECT_EQ(entries[2].content, "");
}

TEST(PackageZip, RefusesWhatItCannotPackageFaithfully) {
  TempFolder t;
  writeFile(t / "client/a.txt", "a");
  // An output file inside the folder being packaged is refused, and it is not created.
  EXPECT_THROW(writePackageZip(t / "client", t / "client/self.zip"), PublishError);
  EXPECT_FALSE(fs::exists(t / "client/self.zip"));
  EXPECT_THROW(writePackageZip(t / "missing", t / "m.zip"), PublishError);
  fs::create_directories(t / "empty");
  EXPECT_THROW(writePackageZip(t / "empty", t / "e.zip"), PublishError);

  // A symbolic link is refused even though its target exists.
  fs::create_symlink("/etc/passwd", t / "client/link");
  EXPECT_THROW(writePackageZip(t / "client", t / "l.zip"), PublishError);
  fs::remove(t / "client/link");
  // This file name is not valid UTF-8.
  writeFile(t / "client" / std::string("bad\xff.txt"), "x");
  EXPECT_THROW(writePackageZip(t / "client", t / "u.zip"), PublishError);
  EXPECT_FALSE(fs::exists(t / "u.zip"));
  // No partial file is left behind either.
  EXPECT_FALSE(fs::exists(t / "u.zip.partial"));
}

TEST(PackageZip, ReplacesAnEarlierPackageWhole) {
  TempFolder t;
  writeFile(t / "client/a.txt", "new");
  // A larger earlier file must leave no trailing bytes in the new package.
  writeFile(t / "out.zip", std::string(100000, 'x'));
  writePackageZip(t / "client", t / "out.zip");
  const auto entries = readZip(t / "out.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content, "new");
}
