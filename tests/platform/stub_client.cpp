// Stand-in for the game client in the platform tests. Started with "sleep" it
// waits to be terminated; otherwise it records how it was started in
// launch.txt beside itself (written under another name, then renamed, so the
// test never reads half a file).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        return 0;
    }
    const std::filesystem::path folder = korvalis::platform::programFolder();
    std::string record;
#ifdef _WIN32
    // The raw command line, UTF-16 as the system hands it over.
    const wchar_t* line = GetCommandLineW();
    record.assign(reinterpret_cast<const char*>(line), wcslen(line) * sizeof(wchar_t));
#else
    for (int i = 0; i < argc; ++i) record += std::string("argv=") + argv[i] + "\n";
    record += "cwd=" + std::filesystem::current_path().string() + "\n";
    const char* env = std::getenv("KORVALIS_STUB_ENV");
    record += std::string("env=") + (env ? env : "") + "\n";
#endif
    {
        std::ofstream out(folder / "launch.tmp", std::ios::binary);
        out << record;
    }
    std::filesystem::rename(folder / "launch.tmp", folder / "launch.txt");
    return 0;
}
