/*
 * Checks that the publisher's key, signing and key-file code interoperate in both directions with
 * the minisign command-line tool and with the updater's verifier. Each test starts from a fresh
 * key pair written to publisher.key and publisher.pub, plus a fixed package.zip. Signatures made
 * here are checked by minisign -V and by verifyFileSignature. Signatures and keys made by minisign
 * are read back through the same code. Tampered data, foreign keys, damaged key files and
 * multi-line comments must be refused.
 */
#include "filewrite.h"
#include "minisignkeys.h"
#include "publisherror.h"
#include "temp_folder.h"

#include "signatureverifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace korvalis::publish;
namespace fs = std::filesystem;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

namespace {

// Runs a shell command with no input; its output goes to `log`.
int run(const std::string& command, const fs::path& log) {
  // Standard input comes from /dev/null, so a tool that asks for a password fails instead of
  // waiting; stdout and stderr both land in the log.
  const int status = std::system((command + " </dev/null >'" + log.string() + "' 2>&1").c_str());
  // A command ended by a signal reports -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = generateKeyPair();
    writeKeyFiles(keys, t / "publisher.key", t / "publisher.pub");
    writeFile(t / "package.zip", std::string(300000, 'z') + "end");
  }
  void flipByte(const fs::path& file) {
    std::string data = readFile(file);
    // Toggling the low bit of the middle byte changes the content but not its size; a 'z' there
    // becomes '{'.
    data[data.size() / 2] ^= 0x01;
    writeFile(file, data);
  }
  korvalis::SignatureCheck verify(const fs::path& file, const fs::path& sig, const fs::path& pub) {
    return korvalis::verifyFileSignature(file, readFile(sig), readFile(pub));
  }

  TempFolder t;
  KeyPair keys;
};

}  // namespace

TEST_F(Minisign, OurSignatureVerifiesWithTheUpdaterAndWithMinisign) {
  writeFile(t / "package.zip.minisig", signFile(keys, t / "package.zip", "version:1.2"));
  const auto check = verify(t / "package.zip", t / "package.zip.minisig", t / "publisher.pub");
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.trustedComment, "version:1.2");
  // minisign -V looks for package.zip.minisig beside the file, which is why the signature was
  // written under that name.
  EXPECT_EQ(run(std::string(KORVALIS_MINISIGN) + " -V -p " + quoted(t / "publisher.pub") + " -m " +
                    quoted(t / "package.zip"),
                t / "log"),
            0)
      << readFile(t / "log");
  EXPECT_NE(readFile(t / "log").find("Trusted comment: version:1.2"), std::string::npos);

  // After one changed byte, both verifiers must reject the same signature.
  flipByte(t / "package.zip");
  EXPECT_FALSE(verify(t / "package.zip", t / "package.zip.minisig", t / "publisher.pub").ok);
  EXPECT_NE(run(std::string(KORVALIS_MINISIGN) + " -V -p " + quoted(t / "publisher.pub") + " -m " +
                    quoted(t / "package.zip"),
                t / "log"),
            0);
}

TEST_F(Minisign, MinisignSignsWithOurKeyAndTheUpdaterAcceptsIt) {
  // minisign -S writes package.zip.minisig by default, the file that verify reads next.
  ASSERT_EQ(run(std::string(KORVALIS_MINISIGN) + " -S -s " + quoted(t / "publisher.key") + " -m " +
                    quoted(t / "package.zip") + " -t version:2.0",
                t / "log"),
            0)
      << readFile(t / "log");
  const auto check = verify(t / "package.zip", t / "package.zip.minisig", t / "publisher.pub");
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.trustedComment, "version:2.0");
}

TEST_F(Minisign, KeysMadeByMinisignWorkBothWays) {
  // -W makes a key without a password, so parseSecretKey can later read the secret key with no
  // passphrase.
  ASSERT_EQ(run(std::string(KORVALIS_MINISIGN) + " -G -W -p " + quoted(t / "ms.pub") + " -s " + quoted(t / "ms.key"),
                t / "log"),
            0)
      << readFile(t / "log");
  // minisign's own signature, checked by the updater.
  ASSERT_EQ(run(std::string(KORVALIS_MINISIGN) + " -S -s " + quoted(t / "ms.key") + " -m " +
                    quoted(t / "package.zip") + " -t version:3.1",
                t / "log"),
            0);
  auto check = verify(t / "package.zip", t / "package.zip.minisig", t / "ms.pub");
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.trustedComment, "version:3.1");
  // A signature of another key is refused.
  EXPECT_FALSE(verify(t / "package.zip", t / "package.zip.minisig", t / "publisher.pub").ok);

  // Our signer with minisign's key, checked by minisign.
  const KeyPair msKeys = parseSecretKey(readFile(t / "ms.key"));
  writeFile(t / "package.zip.minisig", signFile(msKeys, t / "package.zip", "version:3.2"));
  EXPECT_EQ(run(std::string(KORVALIS_MINISIGN) + " -V -p " + quoted(t / "ms.pub") + " -m " + quoted(t / "package.zip"),
                t / "log"),
            0)
      << readFile(t / "log");
}

TEST_F(Minisign, SecretKeyFileIsPrivateAndNeverReplaced) {
  struct stat st{};
  ASSERT_EQ(stat((t / "publisher.key").c_str(), &st), 0);
  // Only the owner may read or write the secret key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = readFile(t / "publisher.key");
  // An existing secret key file blocks the write, and the public key file is not written either.
  EXPECT_THROW(writeKeyFiles(generateKeyPair(), t / "publisher.key", t / "other.pub"), PublishError);
  EXPECT_EQ(readFile(t / "publisher.key"), before);
  EXPECT_FALSE(fs::exists(t / "other.pub"));

  // Parsing the written secret key gives back the same key id and public key that were generated.
  const KeyPair back = parseSecretKey(before);
  EXPECT_EQ(back.keyId, keys.keyId);
  EXPECT_EQ(back.publicKey, keys.publicKey);
}

TEST_F(Minisign, DamagedOrForeignSecretKeysAreRefused) {
  std::string text = readFile(t / "publisher.key");
  const std::size_t line2 = text.find('\n') + 1;
  std::string damaged = text;
  // Line two holds the encoded secret key; swapping one character there between 'A' and 'B' must
  // make parsing fail.
  damaged[line2 + 100] = damaged[line2 + 100] == 'A' ? 'B' : 'A';  // inside the secret key
  EXPECT_THROW(parseSecretKey(damaged), PublishError);
  // A public key file is not accepted as a secret key, and neither is empty text.
  EXPECT_THROW(parseSecretKey(readFile(t / "publisher.pub")), PublishError);
  EXPECT_THROW(parseSecretKey(""), PublishError);
  // A line feed in the trusted comment is refused, since the comment occupies a single line of the
  // signature text.
  EXPECT_THROW(signFile(keys, t / "package.zip", "version:1\nforged"), PublishError);
}

TEST_F(Minisign, KeygenCommandNeverPrintsTheSecretKey) {
  ASSERT_EQ(run(std::string(KORVALIS_PUBLISH) + " keygen --secret-key " + quoted(t / "cli.key") + " --public-key " +
                    quoted(t / "cli.pub"),
                t / "log"),
            0)
      << readFile(t / "log");
  const std::string secret = readFile(t / "cli.key");
  // Takes up to 40 characters of the secret key's second line, enough to spot that key anywhere in
  // the log.
  const std::string secretLine = secret.substr(secret.find('\n') + 1, 40);
  EXPECT_EQ(readFile(t / "log").find(secretLine), std::string::npos);
  // The log does name the public key file.
  EXPECT_NE(readFile(t / "log").find("cli.pub"), std::string::npos);
}
