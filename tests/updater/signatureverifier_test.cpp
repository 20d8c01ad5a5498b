// Detached minisign signatures: what passes and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "signature_fixture.h"
#include "signatureverifier.h"
#include "temp_folder.h"

using namespace korvalis;
using korvalis::test::readFile;
using korvalis::test::SigningKey;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

namespace {

// Each test gets a fresh temporary folder holding a 100000-byte package.zip and a newly made
// signing key. The key is a member initializer, so it exists before SetUp writes the file.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() / "package.zip";
    std::string content;
    // Each byte keeps only the low eight bits of i*7 (i=37 gives 259, stored as 3), so the content
    // is varied rather than one repeated value. At 100000 bytes it is long enough for the later
    // tests that flip byte 5000 or cut the file to 99999 bytes.
    for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
    writeFile(file, content);
  }

  TempFolder dir;
  std::filesystem::path file;
  SigningKey key = SigningKey::make();
};

// Splits the text at each '\n', swaps in `line` at `index` and joins again with a '\n' after every
// line. Text after the last '\n' is dropped. A '\r' before the '\n' stays part of the line.
// lines.at throws std::out_of_range when `index` is past the last complete line.
std::string replaceLine(const std::string& text, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Skips `index` newlines and returns the text up to the next one. The text should have at least
// index+1 lines.
std::string lineOf(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

// The prehashed form (ED) and the legacy form (Ed) must both verify with an empty error. The
// trusted comment must come back as its bare text, without the "trusted comment: " prefix.
TEST_F(SignatureTest, BothFormsPassAndReturnTheTrustedComment) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    const std::string sig = key.sign(file, prehashed, "version:1.2");
    SignatureCheck r = verifyFileSignature(file, sig, key.publicKeyText());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.trustedComment, "version:1.2");
  }
}

TEST_F(SignatureTest, KeyAsBareLineAndCrLfTextsAreAccepted) {
  const std::string pub = key.publicKeyText();
  // Drops everything up to and including the first '\n', leaving the key line without its
  // untrusted comment line.
  const std::string bare = pub.substr(pub.find('\n') + 1);
  std::string sig = key.sign(file, true, "t");
  std::string crlf;
  // Turns each '\n' into "\r\n", so every line of the signature ends in CRLF.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verifyFileSignature(file, sig, bare).ok);
  EXPECT_TRUE(verifyFileSignature(file, crlf, pub).ok);
}

// Each case differs from a valid file, signature and key triple in one respect only. Every case
// must fail with a non-empty error and no trusted comment.
TEST_F(SignatureTest, RefusesEveryAlteration) {
  const std::string pub = key.publicKeyText();
  const std::string good = key.sign(file, true, "version:1.2");
  const std::string goodLegacy = key.sign(file, false, "version:1.2");
  const SigningKey other = SigningKey::make();
  SigningKey sameIdOtherKey = SigningKey::make();
  // Gives the other key the id of `key`, so any matching by key id passes and only the signature
  // check itself can refuse it.
  sameIdOtherKey.id = key.id;

  std::string flipped = readFile(file);
  // Flips the lowest bit of one byte in the middle of the file; the length stays the same.
  flipped[5000] = static_cast<char>(flipped[5000] ^ 1);
  const auto flippedFile = dir.path() / "flipped.zip";
  writeFile(flippedFile, flipped);
  const auto shortFile = dir.path() / "short.zip";
  writeFile(shortFile, readFile(file).substr(0, 99999));

  std::string badAlgorithm = key.sign(file, true, "x");
  {
    // "EX" + the rest of the blob: same length, unknown algorithm
    std::vector<unsigned char> blob(74);
    std::size_t len = 0;
    const std::string line = lineOf(badAlgorithm, 1);
    sodium_base642bin(blob.data(), blob.size(), line.data(), line.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    blob[1] = 'X';
    badAlgorithm = replaceLine(badAlgorithm, 1, korvalis::test::base64(blob.data(), blob.size()));
  }

  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string signature, key;
  } cases[] = {
      {"flipped byte", flippedFile, good, pub},
      {"flipped byte, legacy", flippedFile, goodLegacy, pub},
      {"truncated file", shortFile, good, pub},
      {"missing file", dir.path() / "none.zip", good, pub},
      {"wrong key", file, good, other.publicKeyText()},
      {"wrong key with the same id", file, good, sameIdOtherKey.publicKeyText()},
      {"wrong key with the same id, legacy", file, goodLegacy, sameIdOtherKey.publicKeyText()},
      {"no signature", file, "", pub},
      {"garbled signature", file, "untrusted comment: x\nnot base64 at all\ntrusted comment: t\nAAAA\n", pub},
      {"three lines only", file, good.substr(0, good.rfind('\n', good.size() - 2) + 1), pub},
      {"tampered trusted comment", file, replaceLine(good, 2, "trusted comment: version:9.9"), pub},
      {"tampered trusted comment, legacy", file, replaceLine(goodLegacy, 2, "trusted comment: version:1.3"), pub},
      {"no trusted comment line", file, replaceLine(good, 2, "comment: version:1.2"), pub},
      {"no untrusted comment line", file, replaceLine(good, 0, "hello"), pub},
      {"global signature of another comment", file,
       replaceLine(good, 3, lineOf(key.sign(file, true, "version:9.9"), 3)), pub},
      {"unknown algorithm", file, badAlgorithm, pub},
      {"no key", file, good, ""},
      {"garbled key", file, good, "untrusted comment: x\nRWQ!!!\n"},
      {"secret key in place of the public key", file, good,
       "untrusted comment: x\n" + korvalis::test::base64(key.sk.data(), key.sk.size()) + "\n"},
  };
  // A single field left unchecked on failure would let a caller act on a refused package, so all
  // three fields are tested.
  for (const auto& c : cases) {
    SignatureCheck r = verifyFileSignature(c.file, c.signature, c.key);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
    EXPECT_EQ(r.trustedComment, "") << c.what;
  }
}

// The standard tool's keys and signatures, both forms, verify here.
TEST_F(SignatureTest, AcceptsTheMinisignToolsOutput) {
  // The test skips when no minisign executable is found on the PATH.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  const auto pub = dir.path() / "key.pub", sec = dir.path() / "key.sec";
  const std::string q = "'";
  // Output is discarded and stdin is /dev/null, so a prompt cannot block the test.
  auto run = [&](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); };
  // -W makes a key pair without a password. -p and -s name the public and secret key files.
  ASSERT_EQ(run("minisign -G -W -p " + q + pub.string() + q + " -s " + q + sec.string() + q), 0);
  // No flag gives the default prehashed signature. " -l" gives the legacy one.
  for (const char* legacy : {"", " -l"}) {
    SCOPED_TRACE(*legacy ? "legacy" : "prehashed");
    const auto sig = dir.path() / "package.zip.minisig";
    ASSERT_EQ(run("minisign -S" + std::string(legacy) + " -s " + q + sec.string() + q + " -m " + q + file.string() + q +
                  " -t 'version:2.0'"),
              0);
    SignatureCheck r = verifyFileSignature(file, readFile(sig), readFile(pub));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.trustedComment, "version:2.0");
    auto flipped = dir.path() / "flipped.zip";
    std::string bytes = readFile(file);
    // Flips the top bit of the first byte. Both forms must then refuse the file.
    bytes[0] = static_cast<char>(bytes[0] ^ 0x80);
    writeFile(flipped, bytes);
    EXPECT_FALSE(verifyFileSignature(flipped, readFile(sig), readFile(pub)).ok);
  }
}
