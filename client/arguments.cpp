#include "arguments.h"

namespace korvalis::client {

CommandLine readCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    if (arg.rfind("--type=", 0) == 0) line.engineChild = true;
    line.arguments.push_back(std::move(arg));
  }
  return line;
}

std::vector<std::string> engineArguments(const std::string& programName) {
  // Qt WebEngine hands Chromium only what follows --webEngineArgs.
  // Log level 2 is Chromium's ERROR: only errors and fatal messages are logged.
  return {programName, "--webEngineArgs", "--log-level=2"};
}

}  // namespace korvalis::client
