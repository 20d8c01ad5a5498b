// A fresh, uniquely named folder under the system's temporary folder,
// removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform.h"

namespace korvalis::test {

// Owns a uniquely named folder under platform::tempFolder(), made on construction and removed with
// its contents on destruction. Copying is deleted, so no two objects remove the same folder.
class TestFolder {
public:
    TestFolder() {
        std::random_device random;
        // The name ends in two random_device draws written one after the other.
        path_ = platform::tempFolder() / ("korvalis-platform-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The name goes through platform::pathFromUtf8 before it is joined.
    std::filesystem::path operator/(const std::string& name) const { return path_ / platform::pathFromUtf8(name); }

private:
    std::filesystem::path path_;
};

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvalis::test
