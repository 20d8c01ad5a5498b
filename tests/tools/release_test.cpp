/*
 * Checks publishRelease end to end: it zips the client folder into
 * site/releases/korvalis-<version>.zip, signs it with the secret key and writes site/webupdate.php
 * offering that package. The fixture writes a fresh key pair and a two-file client, and request
 * builds a ReleaseRequest for a given version. A version may be published again only with
 * identical files, and a refused request leaves the site as it was.
 */
#include "minisignkeys.h"
#include "publisherror.h"
#include "release.h"
#include "temp_folder.h"

#include "signatureverifier.h"

#include <gtest/gtest.h>

using namespace korvalis::publish;
namespace fs = std::filesystem;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

namespace {

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    writeKeyFiles(generateKeyPair(), t / "publisher.key", t / "publisher.pub");
    writeFile(t / "client/Korvalis", "client v1");
    writeFile(t / "client/loading.html", "<html></html>");
  }
  ReleaseRequest request(const std::string& version) {
    // The fields are the client folder, the site folder, the secret key file, the version and the
    // base URL that package links are built from.
    return {t / "client", t / "site", t / "publisher.key", version, "http://127.0.0.1:18090/"};
  }
  TempFolder t;
};

}  // namespace

TEST_F(Release, WritesSignedPackageAndThePageOfferingIt) {
  const ReleaseResult r = publishRelease(request("1.3"));
  EXPECT_FALSE(r.reused);
  EXPECT_EQ(r.package, t / "site/releases/korvalis-1.3.zip");
  // The signature verifies against publisher.pub and carries the version as its trusted comment.
  const auto check = korvalis::verifyFileSignature(r.package, readFile(r.signature), readFile(t / "publisher.pub"));
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.trustedComment, "version:1.3");
  const std::string page = readFile(t / "site/webupdate.php");
  // The download link is the base URL followed by the package's path inside the site.
  EXPECT_NE(page.find("<META NAME=\"mxDownload\" CONTENT=\"http://127.0.0.1:18090/releases/korvalis-1.3.zip\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<META NAME=\"mxClientSideName\" CONTENT=\"korvalis-1.3.zip\">"), std::string::npos);
}

TEST_F(Release, SameVersionIsReusedForSameFilesAndRefusedForOthers) {
  const std::string first = readFile(publishRelease(request("1.3")).package);
  // With the same version and the same files, the existing package is kept and reported as reused.
  const ReleaseResult again = publishRelease(request("1.3"));
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(readFile(again.package), first);

  writeFile(t / "client/Korvalis", "client v2");
  // The same version with changed files is refused; the old package stays, the page still names
  // 1.3, and no .new file is left over.
  EXPECT_THROW(publishRelease(request("1.3")), PublishError);
  EXPECT_EQ(readFile(t / "site/releases/korvalis-1.3.zip"), first);
  EXPECT_NE(readFile(t / "site/webupdate.php").find("CONTENT=\"1.3\""), std::string::npos);
  EXPECT_FALSE(fs::exists(t / "site/releases/korvalis-1.3.zip.new"));

  publishRelease(request("1.4"));
  EXPECT_NE(readFile(t / "site/webupdate.php").find("CONTENT=\"1.4\""), std::string::npos);
}

TEST_F(Release, BadInputWritesNothing) {
  // A version with letters, a quote in the product name, and a public key given as the secret key
  // are each refused.
  EXPECT_THROW(publishRelease(request("1.3-beta")), PublishError);
  ReleaseRequest r = request("1.3");
  r.product = "Kor\"valis";
  EXPECT_THROW(publishRelease(r), PublishError);
  r = request("1.3");
  r.secretKeyFile = t / "publisher.pub";
  EXPECT_THROW(publishRelease(r), PublishError);
  // None of the refused requests left a page or a package.
  EXPECT_FALSE(fs::exists(t / "site/webupdate.php"));
  EXPECT_FALSE(fs::exists(t / "site/releases/korvalis-1.3.zip"));
}
