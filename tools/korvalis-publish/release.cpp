/*
 * Publishes one release into the site folder in an order that keeps players from seeing a
 * half-made release. The version and every page value are checked, and the page text is built,
 * before any file is written. The package is then zipped to a .new file and renamed into place,
 * and its signature is written beside it. The page that offers both comes last.
 */
#include "release.h"

#include "filewrite.h"
#include "minisignkeys.h"
#include "packagezip.h"
#include "publisherror.h"
#include "updatepage.h"

#include <sodium.h>
#include <unistd.h>

#include <system_error>

namespace korvalis::publish {

namespace fs = std::filesystem;

std::string packageFileName(const std::string& version) { return "korvalis-" + version + ".zip"; }

ReleaseResult publishRelease(const ReleaseRequest& r) {
  if (!isDottedVersion(r.version))
    throw PublishError("the version must be dotted numbers such as 1.2.3, not " + r.version);
  std::string base = r.baseUrl;
  while (base.ends_with('/')) base.pop_back();
  const std::string name = packageFileName(r.version);

  UpdatePage page{r.product, r.version, base + "/" + kReleasesFolder + "/" + name, name, r.runParameters};
  const std::string pageHtml = renderUpdatePage(page);  // checks every value before anything is written

  // The key text is wiped on both paths, a parse failure included.
  std::string secretText = readWholeFile(r.secretKeyFile);
  KeyPair keys;
  try {
    keys = parseSecretKey(secretText);
  } catch (...) {
    sodium_memzero(secretText.data(), secretText.size());
    throw;
  }
  sodium_memzero(secretText.data(), secretText.size());

  const fs::path releases = r.siteDir / kReleasesFolder;
  std::error_code ec;
  fs::create_directories(releases, ec);
  if (ec) throw PublishError("cannot create " + releases.string() + ": " + ec.message());

  ReleaseResult result;
  result.package = releases / name;
  result.signature = releases / (name + ".minisig");
  result.page = r.siteDir / kUpdatePageName;

  const fs::path fresh = releases / (name + ".new");
  writePackageZip(r.clientDir, fresh);
  if (fs::exists(result.package)) {
    // The package bytes depend only on the folder content, so an identical rebuild matches and
    // counts as reused; other bytes under this version are refused and the new file is removed.
    const bool same = readWholeFile(result.package) == readWholeFile(fresh);
    if (!same) {
      ::unlink(fresh.c_str());
      throw PublishError("version " + r.version + " is published already with other files; choose a newer version");
    }
    result.reused = true;
  }
  // Signing comes after the rename, so the signature is made from the file under its final name.
  fs::rename(fresh, result.package, ec);
  if (ec) {
    ::unlink(fresh.c_str());
    throw PublishError("cannot write " + result.package.string() + ": " + ec.message());
  }
  writeFileAtomically(result.signature, signFile(keys, result.package, "version:" + r.version));
  sodium_memzero(keys.secretKey.data(), keys.secretKey.size());
  // The page goes last: players are offered a package only once it and its signature are in place.
  writeFileAtomically(result.page, pageHtml);
  return result;
}

}  // namespace korvalis::publish
