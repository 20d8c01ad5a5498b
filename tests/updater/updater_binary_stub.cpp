// Stands in for the game client: records its arguments and current folder in
// "started.txt" beside itself, one item a line, then ends.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return 1;
  const fs::path temp = folder / "started.txt.part";
  {
    std::ofstream out(temp, std::ios::binary);
    out << "cwd=" << fs::current_path(ec).string() << "\n";
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << argv[i] << "\n";
  }
  // Whole or absent: the test reads it as soon as it appears.
  fs::rename(temp, folder / "started.txt", ec);
  return ec ? 1 : 0;
}
