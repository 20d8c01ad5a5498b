// Installing a large update package: extractZipFile against Info-ZIP's
// `unzip -o -q` on the same archive, each into a fresh folder, each in a
// process of its own so that wall time and peak RSS are its alone.
//
// Usage: unzip_bench [archive-MiB]      (default 256)
// Needs about three times the archive's size free in the temporary folder.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zipinstall.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Size of the finished archive, total uncompressed size of its entries, and how many entries it
// has.
struct ArchiveStats {
    std::uintmax_t archiveBytes = 0;
    std::uintmax_t contentBytes = 0;
    int files = 0;
};

// A package-like mix: text that packs about 3:1, data that does not pack,
// and a few large files, in a handful of folders.
ArchiveStats buildArchive(const fs::path& archive, std::uintmax_t targetBytes) {
    // The text entries are built from these pieces.
    static const char* words[] = {"korvalis", "update", "server", "client", "<div class=\"panel\">", "</div>\n",
                                  "function", "return", "var x = 0;", "0123456789", "texture", "  "};
    // The seed is fixed, so a given target always yields the same archive.
    std::mt19937_64 random(20261216);
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("cannot create " + archive.string());
    ArchiveStats stats;
    std::string data;
    while (true) {
        // Files 0, 1000, 2000, and so on are 8 MiB each. The rest run from 8 KiB up to just under
        // 160 KiB.
        const bool large = stats.files % 1000 == 0;
        const size_t size = large ? (8u << 20) : 8192 + random() % (152 * 1024);
        const bool text = random() % 2 == 0;
        data.clear();
        if (text) {
            while (data.size() < size) data += words[random() % std::size(words)];
            data.resize(size);
        } else {
            data.resize(size);
            // Binary data is random 8-byte words; when the size is not a multiple of 8, the last
            // few bytes stay zero from the resize.
            for (size_t i = 0; i + 8 <= size; i += 8) {
                const std::uint64_t v = random();
                std::memcpy(&data[i], &v, 8);
            }
        }
        // Example: file 20 goes to folder6/sub7/file20 (20 % 7 = 6, 20 % 13 = 7), with .html for
        // text or .bin for data.
        const std::string name = "folder" + std::to_string(stats.files % 7) + "/sub" +
                                  std::to_string(stats.files % 13) + "/file" + std::to_string(stats.files) +
                                  (text ? ".html" : ".bin");
        zip_fileinfo info{};
        if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK)
            throw std::runtime_error("cannot write " + name);
        ++stats.files;
        stats.contentBytes += size;
        // The size is checked only every 50 files, so the archive can exceed the target by up to
        // 50 files' worth of compressed data.
        if (stats.files % 50 == 0 && fs::file_size(archive) >= targetBytes) break;
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + archive.string());
    stats.archiveBytes = fs::file_size(archive);
    return stats;
}

struct Run {
    double seconds = 0;
    long peakRssKiB = 0;
    bool ok = false;
};

// Spawns through PATH and takes the child's own resource use from wait4, whose ru_maxrss is in
// KiB. A failed spawn or wait returns a Run with ok false.
Run measure(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakRssKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// For the 3 rounds this is the middle value; for an even count it is the upper of the two middle
// values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode used by the benchmark itself: one extraction in a process of its own, exit status
    // 1 on any exception.
    if (argc == 4 && std::string(argv[1]) == "--extract") {
        try {
            korvalis::extractZipFile(argv[2], argv[3]);
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    // Child mode that builds the archive; the size argument is in MiB.
    if (argc == 4 && std::string(argv[1]) == "--build") {
        const ArchiveStats stats = buildArchive(argv[2], std::strtoull(argv[3], nullptr, 10) << 20);
        std::printf("archive: %.1f MiB, %d files, %.1f MiB unpacked\n\n", stats.archiveBytes / 1048576.0,
                    stats.files, stats.contentBytes / 1048576.0);
        return 0;
    }
    const std::uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    // The benchmark re-runs this same executable for the --build and --extract modes.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The process id in the folder name keeps concurrent runs apart.
    const fs::path work = fs::temp_directory_path() / ("korvalis-unzip-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path archive = work / "package.zip";

    std::printf("building a %ju MiB archive in %s ...\n", mib, work.c_str());
    std::fflush(stdout);
    // Built in a process of its own, so this one stays small: a spawned
    // child's peak RSS starts from its parent's.
    if (!measure({self.string(), "--build", archive.string(), std::to_string(mib)}).ok) {
        std::fprintf(stderr, "cannot build the archive\n");
        fs::remove_all(work);
        return 1;
    }

    constexpr int kRounds = 3;
    std::vector<double> ours, theirs;
    long oursRss = 0, theirsRss = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which goes first, so neither always meets a warmer cache.
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs ours first, round 1 runs unzip first, and round 2 runs ours first
            // again.
            const bool oursNow = (round + turn) % 2 == 0;
            const fs::path into = work / ((oursNow ? "ours-" : "unzip-") + std::to_string(round));
            fs::create_directories(into);
            const Run run = oursNow ? measure({self.string(), "--extract", archive.string(), into.string()})
                                    : measure({"unzip", "-o", "-q", archive.string(), "-d", into.string()});
            if (!run.ok) {
                std::fprintf(stderr, "%s failed\n", oursNow ? "extractZipFile" : "unzip");
                fs::remove_all(work);
                return 1;
            }
            (oursNow ? ours : theirs).push_back(run.seconds);
            long& rss = oursNow ? oursRss : theirsRss;
            // The reported peak is the highest over all rounds.
            rss = std::max(rss, run.peakRssKiB);
            // Each output folder is removed before the next extraction, so disk use stays at the
            // archive plus one extraction.
            fs::remove_all(into);
        }
    }
    fs::remove_all(work);

    std::printf("%-16s %14s %14s %16s\n", "", "median wall s", "best wall s", "peak RSS MiB");
    std::printf("%-16s %14.2f %14.2f %16.1f\n", "extractZipFile", median(ours), *std::min_element(ours.begin(), ours.end()),
                oursRss / 1024.0);
    std::printf("%-16s %14.2f %14.2f %16.1f\n", "unzip -o -q", median(theirs),
                *std::min_element(theirs.begin(), theirs.end()), theirsRss / 1024.0);
    rusage bench{};
    getrusage(RUSAGE_SELF, &bench);
    std::printf("(a spawned child's peak RSS includes its parent's at the spawn: %.1f MiB here)\n",
                bench.ru_maxrss / 1024.0);
    std::printf("\ntime ratio (median): %.2fx unzip\n", median(ours) / median(theirs));
    return 0;
}
