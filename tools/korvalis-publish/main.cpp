// korvalis-publish: turns a folder of client files into a signed release and
// writes what the reference deployment serves.
#include "discoveryfiles.h"
#include "filewrite.h"
#include "minisignkeys.h"
#include "nginxconfig.h"
#include "packagezip.h"
#include "publisherror.h"
#include "release.h"
#include "updatepage.h"

#include "korvalis_config.h"

#include <sodium.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvalis::publish::PublishError;

namespace {

// Printed for --help or -h, and when no command is given at all.
constexpr const char* kUsage = R"(usage: korvalis-publish COMMAND [OPTIONS]

  keygen  --secret-key FILE --public-key FILE
      New publisher key pair in minisign's formats. The secret key file is
      created with mode 0600 and never replaced; the public key goes into
      the program folder as publisher.pub.
  release --from DIR --site DIR --version V --base-url URL --secret-key FILE
          [--product NAME] [--run-parameters TEXT]
      Packages DIR into SITE/releases/korvalis-V.zip, signs it (.minisig,
      trusted comment "version:V") and writes SITE/webupdate.php offering it.
  package --from DIR --out FILE.zip
  sign    --secret-key FILE --version V FILE
      Writes FILE.minisig with the trusted comment "version:V".
  page    --product NAME --version V --download URL --client-name NAME
          [--run-parameters TEXT] --out FILE
  discovery --site DIR --hosts HOST[,HOST...]
      Writes the host list served at /servers/ and ping.html ("OK").
  nginx-config --runtime DIR --site DIR --game-hosts HOST:PORT[,...] --out FILE
          [--discovery HOST:PORT[,...]] [--dead-discovery N] [--failing-discovery M]
          [--ping-token ABC] [--package-rate RATE] [--foreground]
      nginx configuration for the deployment. By default the discovery
      addresses and ping token are the ones this build was made with;
      --dead-discovery N leaves the first N of them unserved; the M after
      those answer 503 (--failing-discovery M).
  defaults
      Prints this build's discovery addresses and ping token.
)";

// Every accessor records the option's name in used, so that finish can reject any option the
// chosen command never read. A command must therefore read all of its options before calling
// finish.
struct Options {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  std::set<std::string> used;

  std::string get(const std::string& name) {
    used.insert(name);
    auto it = values.find(name);
    if (it == values.end()) throw PublishError("missing --" + name);
    return it->second;
  }
  std::string get(const std::string& name, const std::string& fallback) {
    used.insert(name);
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  bool flag(const std::string& name) {
    used.insert(name);
    return flags.count(name) != 0;
  }
  // Any --name that was given but never read counts as unknown for this command. positionalCount
  // is the exact number of arguments without dashes, e.g. 1 for sign's FILE.
  void finish(std::size_t positionalCount) {
    for (const auto& [name, value] : values)
      if (!used.count(name)) throw PublishError("unknown option --" + name);
    for (const auto& name : flags)
      if (!used.count(name)) throw PublishError("unknown option --" + name);
    if (positional.size() != positionalCount) throw PublishError("unexpected arguments; see --help");
  }
};

// These options take no value. Every other --name consumes the next argument as its value, even
// when that argument itself starts with "--".
const std::set<std::string> kFlagOptions = {"foreground"};

Options parse(int argc, char** argv) {
  Options o;
  // Starts at 2 because argv[1] is the command.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      if (kFlagOptions.count(name)) {
        o.flags.insert(name);
        continue;
      }
      if (i + 1 >= argc) throw PublishError("--" + name + " needs a value");
      // emplace keeps the first value and reports false for a repeat, so a second --version is
      // refused instead of replacing the first.
      if (!o.values.emplace(name, argv[++i]).second) throw PublishError("--" + name + " is given twice");
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

// Splits at every comma and keeps empty pieces: "a,,b" gives "a", "", "b"; "" gives one empty
// item; and because the loop runs while start <= size, "a," gives "a", "". Rejecting empty items
// is left to the callers, as renderHostList does.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// nginx paths are made absolute so the generated configuration does not depend on the folder nginx
// starts in; lexically_normal removes "." and ".." without touching the filesystem.
fs::path absolutePath(const std::string& p) { return fs::absolute(fs::path(p)).lexically_normal(); }

int run(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    // Exits with 2 when no command is given and with 0 for an explicit help request.
    return argc < 2 ? 2 : 0;
  }
  using namespace korvalis::publish;
  const std::string command = argv[1];
  Options o = parse(argc, argv);

  if (command == "keygen") {
    const fs::path secret = o.get("secret-key"), pub = o.get("public-key");
    o.finish(0);
    KeyPair keys = generateKeyPair();
    writeKeyFiles(keys, secret, pub);
    // Clears the secret key from memory once both files are written; the public key needs no
    // clearing.
    sodium_memzero(keys.secretKey.data(), keys.secretKey.size());
    std::cout << "secret key: " << secret.string() << " (mode 0600; keep it private)\n"
              << "public key: " << pub.string() << "\n";
  } else if (command == "release") {
    ReleaseRequest r;
    r.clientDir = o.get("from");
    r.siteDir = o.get("site");
    r.version = o.get("version");
    r.baseUrl = o.get("base-url");
    r.secretKeyFile = o.get("secret-key");
    // Without --product, the default that ReleaseRequest already holds is kept.
    r.product = o.get("product", r.product);
    r.runParameters = o.get("run-parameters", "");
    o.finish(0);
    ReleaseResult result = publishRelease(r);
    std::cout << (result.reused ? "unchanged: " : "published: ") << result.package.string() << "\n"
              << "signature: " << result.signature.string() << "\n"
              << "update page: " << result.page.string() << "\n";
  } else if (command == "package") {
    const fs::path from = o.get("from"), out = o.get("out");
    o.finish(0);
    writePackageZip(from, out);
  } else if (command == "sign") {
    const fs::path secret = o.get("secret-key");
    const std::string version = o.get("version");
    // sign takes exactly one positional argument, the file to sign, read as o.positional[0] below.
    o.finish(1);
    // Checked before the key file is read, so a bad version never loads the secret key.
    if (!isDottedVersion(version)) throw PublishError("the version must be dotted numbers such as 1.2.3");
    std::string text = readWholeFile(secret);
    KeyPair keys = parseSecretKey(text);
    // The file text holds the encoded secret key; it is cleared as soon as the KeyPair has been
    // parsed from it.
    sodium_memzero(text.data(), text.size());
    const fs::path file = o.positional[0];
    fs::path sig = file;
    sig += ".minisig";
    // The signature is written beside the file as FILE.minisig, and the trusted comment binds the
    // version to it.
    writeFileAtomically(sig, signFile(keys, file, "version:" + version));
    sodium_memzero(keys.secretKey.data(), keys.secretKey.size());
  } else if (command == "page") {
    UpdatePage page{o.get("product"), o.get("version"), o.get("download"), o.get("client-name"),
                    o.get("run-parameters", "")};
    const fs::path out = o.get("out");
    o.finish(0);
    writeFileAtomically(out, renderUpdatePage(page));
  } else if (command == "discovery") {
    const fs::path site = o.get("site");
    const std::vector<std::string> hosts = splitList(o.get("hosts"));
    o.finish(0);
    writeDiscoveryFiles(site, hosts);
  } else if (command == "nginx-config") {
    NginxDeployment d;
    d.runtimeDir = absolutePath(o.get("runtime"));
    d.siteDir = absolutePath(o.get("site"));
    d.gameListen = splitList(o.get("game-hosts"));
    // Starts from the addresses compiled into this build; --discovery replaces them entirely
    // rather than adding to them.
    std::vector<std::string> discovery(korvalis::config::kDiscoveryAddresses.begin(),
                                       korvalis::config::kDiscoveryAddresses.end());
    // The option is looked up in values directly because it is optional; o.get then marks it as
    // used for finish.
    if (o.values.count("discovery")) discovery = splitList(o.get("discovery"));
    // Accepts one or two decimal digits whose value is at most limit; the length check keeps stoul
    // far from overflow. For example, with three addresses "--dead-discovery 4" and
    // "--dead-discovery 123" are both refused.
    auto count = [&](const std::string& name, std::size_t limit) {
      const std::string text = o.get(name, "0");
      if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(text) > limit)
        throw PublishError("--" + name + " takes a count from 0 to " + std::to_string(limit));
      return static_cast<std::ptrdiff_t>(std::stoul(text));
    };
    const std::ptrdiff_t dead = count("dead-discovery", discovery.size());
    // The limit is what remains after the dead addresses, so dead + failing never exceeds
    // discovery.size() and the iterator ranges below stay in bounds.
    const std::ptrdiff_t failing = count("failing-discovery", discovery.size() - static_cast<std::size_t>(dead));
    // Example: with addresses A,B,C,D, dead 1 and failing 2, A is not served at all, B and C
    // answer 503, and D alone answers /servers/.
    d.failingDiscoveryListen.assign(discovery.begin() + dead, discovery.begin() + dead + failing);
    d.discoveryListen.assign(discovery.begin() + dead + failing, discovery.end());
    d.pingToken = o.get("ping-token", std::string(korvalis::config::kPingToken));
    d.packageRate = o.get("package-rate", "");
    // nginx runs as a daemon unless --foreground is given.
    d.daemon = !o.flag("foreground");
    const fs::path out = o.get("out");
    o.finish(0);
    writeFileAtomically(out, renderNginxConfig(d));
  } else if (command == "defaults") {
    o.finish(0);
    std::string list;
    // Joins the compiled-in addresses with commas in the same form that --discovery accepts.
    for (auto a : korvalis::config::kDiscoveryAddresses) list += (list.empty() ? "" : ",") + std::string(a);
    std::cout << "discovery " << list << "\nping-token " << korvalis::config::kPingToken << "\n";
  } else {
    throw PublishError("unknown command " + command + "; see --help");
  }
  return 0;
}

}  // namespace

// Each error caught here, a PublishError or another standard exception such as a filesystem_error,
// is printed after the program name and ends the run with exit code 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const PublishError& e) {
    std::cerr << "korvalis-publish: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "korvalis-publish: " << e.what() << "\n";
  }
  return 1;
}
