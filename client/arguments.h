// Reading the client's command line, and the argv the engine gets instead.
#pragma once

#include <string>
#include <vector>

namespace korvalis::client {

struct CommandLine {
  // Started as one of the engine's child processes ("--type=..."): our
  // executable never serves as one, so the caller ends at once.
  bool engineChild = false;
  // Every argument after the program name, as given.
  std::vector<std::string> arguments;
};

CommandLine readCommandLine(int argc, const char* const* argv);

// The argv handed to the GUI application, which the engine parses for
// Chromium switches: the program name and the client's own switches only.
// Nothing from the player's command line (the hosts) ever goes in here.
std::vector<std::string> engineArguments(const std::string& programName);

}  // namespace korvalis::client
