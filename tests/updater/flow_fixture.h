// Helpers of the updater flow tests: keys and signatures made with the
// standard minisign tool, as a publisher makes them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace korvalis::flowtest {

namespace fs = std::filesystem;

// Runs a program found on PATH with `args`, its output dropped; returns its
// exit status.
inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A publisher key pair made by `minisign -G` without a password.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& folder, const std::string& name = "publisher")
      : pub_(folder / (name + ".pub")), sec_(folder / (name + ".key")) {
    if (run({"minisign", "-G", "-W", "-f", "-q", "-p", pub_.string(), "-s", sec_.string()}) != 0)
      throw std::runtime_error("minisign -G failed");
  }
  std::string publicKeyText() const { return test::readFile(pub_); }
  const fs::path& publicKeyFile() const { return pub_; }

  // The signature text of `file` with `trustedComment`, as `minisign -S` writes it.
  std::string sign(const fs::path& file, const std::string& trustedComment) const {
    const fs::path sig = file.string() + ".minisig-" + std::to_string(counter_++);
    if (run({"minisign", "-S", "-q", "-s", sec_.string(), "-m", file.string(), "-x", sig.string(), "-t",
             trustedComment}) != 0)
      throw std::runtime_error("minisign -S failed");
    std::string text = test::readFile(sig);
    fs::remove(sig);
    return text;
  }

 private:
  fs::path pub_, sec_;
  mutable int counter_ = 0;
};

}  // namespace korvalis::flowtest
