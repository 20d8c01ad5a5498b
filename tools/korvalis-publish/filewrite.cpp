/*
 * Writes files so that a failure leaves either the finished content or nothing at the target path,
 * and reads whole files back. writeFileAtomically writes a sibling "<target>.partial" and renames
 * it over the target. writeNewPrivateFile creates a 0600 file only if none exists. Both writers
 * share writeAll's retrying loop and fsync before closing, and they unlink their half-written file
 * before rethrowing any error as PublishError.
 */
#include "filewrite.h"

#include "publisherror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace korvalis::publish {

namespace {

// Must run before any other call that could change errno, so the message describes the system call
// that failed.
std::string why() { return std::strerror(errno); }

// write may take fewer bytes than asked, so the loop drops what was written and retries with the
// rest. An EINTR interruption is retried without losing data.
void writeAll(int fd, std::string_view content, const std::filesystem::path& shownName) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PublishError("cannot write " + shownName.string() + ": " + why());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode) {
  std::filesystem::path temp = target;
  // The temporary file sits in the target's own folder, so rename stays on one filesystem and
  // swaps in the whole new file in one step.
  temp += ".partial";
  // O_TRUNC discards whatever an earlier failed run left under the same temporary name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw PublishError("cannot create " + temp.string() + ": " + why());
  try {
    writeAll(fd, content, temp);
    // fsync runs before the rename, so the renamed file holds the data rather than possibly being
    // empty after a crash.
    if (::fsync(fd) != 0) throw PublishError("cannot write " + temp.string() + ": " + why());
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    // The reason is captured before unlink, which may overwrite errno.
    std::string reason = why();
    ::unlink(temp.c_str());
    throw PublishError("cannot write " + target.string() + ": " + reason);
  }
}

void writeNewPrivateFile(const std::filesystem::path& target, std::string_view content) {
  // With O_CREAT, O_EXCL fails with EEXIST when anything exists at the path, a symbolic link
  // included, so an existing key file is never opened for writing.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) throw PublishError(target.string() + " exists already; it is not overwritten");
    throw PublishError("cannot create " + target.string() + ": " + why());
  }
  try {
    // O_CREAT honours the umask only to take bits away; make sure of 0600 exactly.
    if (::fchmod(fd, 0600) != 0) throw PublishError("cannot restrict " + target.string() + ": " + why());
    writeAll(fd, content, target);
    if (::fsync(fd) != 0) throw PublishError("cannot write " + target.string() + ": " + why());
  } catch (...) {
    ::close(fd);
    ::unlink(target.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    std::string reason = why();
    ::unlink(target.c_str());
    throw PublishError("cannot write " + target.string() + ": " + reason);
  }
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PublishError("cannot read " + file.string());
  // Reads through the stream buffer up to end of file; binary mode keeps every byte, CR included,
  // unchanged.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets eof but not bad; bad marks a real read error.
  if (in.bad()) throw PublishError("cannot read " + file.string());
  return text;
}

}  // namespace korvalis::publish
