/*
 * Builds a zip of a folder with minizip. listPackageEntries walks the folder, refuses symbolic
 * links, special files and names that are not UTF-8, and sorts the entries by name.
 * writePackageZip adds them in that order with a fixed date and Unix mode bits, so the archive
 * does not vary with file times or listing order. The archive is written to "<zip>.partial" and
 * renamed into place only after zipClose succeeds; on failure, the partial file is removed.
 */
#include "packagezip.h"

#include "publisherror.h"

#include <zip.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace korvalis::publish {

namespace fs = std::filesystem;

namespace {

// Bit 11 of the general-purpose flags marks entry names as UTF-8, which listPackageEntries has
// checked.
constexpr unsigned long kUtf8NameFlag = 1u << 11;
// "Made by" Unix (3), zip format 2.0: lets unzip tools read the mode bits below.
constexpr unsigned long kVersionMadeBy = (3u << 8) | 20u;
// Octal st_mode values with their type bits: regular file 0644, executable 0755, folder 0755.
constexpr unsigned long kFileMode = 0100644, kExecutableMode = 0100755, kFolderMode = 040755;

// Compares whole path components, so "/a/bc" is not inside "/a/b", while "/a/b/x.zip" is inside
// "/a/b".
bool isInside(const fs::path& candidate, const fs::path& folder) {
  auto c = candidate.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (f->empty()) continue;  // trailing separator of the folder
    if (c == candidate.end() || *c != *f) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the number of continuation bytes: 0xxxxxxx none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three. Anything else, such as a stray continuation byte, gets the marker 9 and
    // is refused.
    std::size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
    // c < 0xC2 refuses the overlong two-byte leads C0 and C1, and i + more >= size refuses a
    // sequence cut off at the end.
    if (more == 9 || (more == 1 && c < 0xc2) || i + more >= s.size()) return false;
    for (std::size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += more + 1;
  }
  return true;
}

// Closes the archive if an exception leaves addEntry's loop; closed is set before the explicit
// zipClose, so the archive is never closed twice.
struct ZipCloser {
  zipFile zf;
  bool closed = false;
  ~ZipCloser() {
    if (!closed) zipClose(zf, nullptr);
  }
};

void addEntry(zipFile zf, const PackageEntry& entry) {
  zip_fileinfo info{};
  info.tmz_date.tm_year = 1980;  // the earliest time a zip can hold; fixed for reproducible bytes
  info.tmz_date.tm_mon = 0;
  info.tmz_date.tm_mday = 1;
  const bool folder = entry.name.ends_with('/');
  const unsigned long mode = folder ? kFolderMode : entry.executable ? kExecutableMode : kFileMode;
  // The mode goes in the upper 16 bits of the external attributes, where unzip tools read it when
  // the made-by host is Unix.
  info.external_fa = mode << 16;

  std::uintmax_t size = folder ? 0 : fs::file_size(entry.source);
  // Files of 0xFFFFFFFF bytes or more need zip64 fields, because the plain zip size fields are 32
  // bits wide.
  const int zip64 = size >= 0xffffffffu ? 1 : 0;
  // Folders are stored with method 0 and no data. Files are deflated at the best level, and
  // -MAX_WBITS gives the raw deflate stream without the zlib header that zip entries must not
  // have.
  if (zipOpenNewFileInZip4_64(zf, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              folder ? 0 : Z_DEFLATED, folder ? 0 : Z_BEST_COMPRESSION, 0, -MAX_WBITS,
                              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, kUtf8NameFlag,
                              zip64) != ZIP_OK)
    throw PublishError("cannot add " + entry.name + " to the package");
  if (!folder) {
    std::ifstream in(entry.source, std::ios::binary);
    if (!in) throw PublishError("cannot read " + entry.source.string());
    std::vector<char> buffer(1 << 16);
    // Reads 64 KiB chunks; the last read sets eof with a short gcount, and that tail is still
    // written before the loop ends.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (in.gcount() > 0 &&
          zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(in.gcount())) != ZIP_OK)
        throw PublishError("cannot write " + entry.name + " into the package");
    }
    if (in.bad()) throw PublishError("cannot read " + entry.source.string());
  }
  if (zipCloseFileInZip(zf) != ZIP_OK) throw PublishError("cannot write " + entry.name + " into the package");
}

}  // namespace

std::vector<PackageEntry> listPackageEntries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw PublishError(folder.string() + " is not a folder");
  std::vector<PackageEntry> entries;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) throw PublishError("cannot list " + folder.string() + ": " + ec.message());
  // increment(ec) reports errors through ec instead of throwing, and the check at the top of the
  // loop turns them into PublishError.
  for (; it != end; it.increment(ec)) {
    if (ec) throw PublishError("cannot list " + folder.string() + ": " + ec.message());
    const fs::directory_entry& item = *it;
    const fs::file_status st = item.symlink_status();
    // generic_u8string uses '/' separators, the form that zip entry names require.
    const std::u8string relative = fs::relative(item.path(), folder).generic_u8string();
    const std::string name(relative.begin(), relative.end());
    if (!isValidUtf8(name))
      throw PublishError(item.path().string() + ": the name is not valid UTF-8, which every package name must be");
    if (fs::is_symlink(st))
      throw PublishError(item.path().string() + " is a symbolic link; a package holds plain files only");
    if (fs::is_directory(st)) {
      // Folders get a trailing '/', which is how addEntry recognises them.
      entries.push_back({name + "/", item.path(), false});
    } else if (fs::is_regular_file(st)) {
      // Only the owner's execute bit decides whether the entry gets mode 0755.
      const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
      entries.push_back({name, item.path(), exec});
    } else {
      throw PublishError(item.path().string() + " is not a regular file or folder");
    }
  }
  // A plain byte-order sort on names; a folder "a/" sorts before its contents "a/b" because a
  // prefix sorts first.
  std::sort(entries.begin(), entries.end(),
            [](const PackageEntry& a, const PackageEntry& b) { return a.name < b.name; });
  return entries;
}

void writePackageZip(const fs::path& folder, const fs::path& zipPath) {
  const fs::path absFolder = fs::weakly_canonical(fs::absolute(folder));
  const fs::path absZip = fs::weakly_canonical(fs::absolute(zipPath));
  // Refused because the growing partial archive would otherwise be listed and packed into itself.
  if (isInside(absZip, absFolder))
    throw PublishError("the package " + zipPath.string() + " must be written outside the folder it packs");
  const std::vector<PackageEntry> entries = listPackageEntries(folder);
  if (entries.empty()) throw PublishError(folder.string() + " is empty; there is nothing to package");

  fs::path temp = absZip;
  temp += ".partial";
  zipFile zf = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
  if (!zf) throw PublishError("cannot create " + temp.string());
  try {
    ZipCloser closer{zf};
    for (const PackageEntry& e : entries) addEntry(zf, e);
    // Marked closed before the explicit close, so a failing zipClose is not followed by a second
    // one from the destructor.
    closer.closed = true;
    if (zipClose(zf, nullptr) != ZIP_OK) throw PublishError("cannot finish " + temp.string());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  std::error_code ec;
  fs::rename(temp, absZip, ec);
  if (ec) {
    ::unlink(temp.c_str());
    throw PublishError("cannot write " + zipPath.string() + ": " + ec.message());
  }
}

}  // namespace korvalis::publish
