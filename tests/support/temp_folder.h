// A fresh, uniquely named folder under the system's temporary folder,
// removed with everything in it when it goes out of scope; and whole-file
// access for tests. Header-only and portable, so the Windows cross build of
// the platform tests can use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvalis::test {

class TempFolder {
 public:
  explicit TempFolder(std::string_view tag = "test") {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    std::mt19937_64 random(
        (static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("korvalis-" + std::string(tag) + "-" + std::to_string(random()) + "-" +
                      std::to_string(counter++));
      if (fs::create_directory(path_)) return;
    }
    throw std::runtime_error("cannot make a temporary folder under " + base.string());
  }

  ~TempFolder() {
    namespace fs = std::filesystem;
    // Tests may leave read-only files or folders behind (and Windows will
    // not delete a read-only file): give the owner access back first.
    // Symbolic links are skipped so nothing outside the folder is touched.
    const auto allow = [](const fs::path& p) {
      std::error_code ignored;
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ignored);
    };
    allow(path_);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (!it->is_symlink(ignored)) allow(it->path());
    }
    fs::remove_all(path_, ec);
  }

  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // `name` is UTF-8 on every platform; it may hold several levels (a/b.txt).
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / std::u8string(name.begin(), name.end());
  }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` as the whole file, making missing parent folders.
inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The whole file, or nothing when it cannot be read.
inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvalis::test
