/*
 * Creates and reads minisign-compatible Ed25519 key files and detached signatures with libsodium.
 * formatPublicKey and formatSecretKey lay out binary blobs and base64 them under an
 * untrusted-comment line; parseSecretKey reverses the secret format, checking the algorithm tags,
 * the checksum, and that the secret half rebuilds from its seed. signFile signs the file's 64-byte
 * prehash from prehashFile, then signs that signature together with the trusted comment.
 * generateKeyPair, parseSecretKey and signFile call startSodium first, and temporary copies of
 * secret material are cleared with sodium_memzero.
 */
#include "minisignkeys.h"

#include "filewrite.h"
#include "publisherror.h"
#include "signatureverifier.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace korvalis::publish {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";

// Secret key blob: sig alg, kdf alg, checksum alg, kdf salt, ops and mem limits,
// then key id, secret key and a BLAKE2b-256 checksum of (sig alg, id, key).
constexpr std::size_t kSaltBytes = 32, kLimitBytes = 8, kChecksumBytes = 32;
// 2 bytes each for the signature, kdf and checksum algorithms, 32 salt bytes and two 8-byte
// limits: 6 + 32 + 16 = 54.
constexpr std::size_t kKeyIdOffset = 2 + 2 + 2 + kSaltBytes + 2 * kLimitBytes;  // 54
// 54 + 8 id bytes + 64 secret-key bytes + 32 checksum bytes = 158.
constexpr std::size_t kSecretBlobBytes = kKeyIdOffset + 8 + 64 + kChecksumBytes;  // 158

// sodium_init returns 1 when libsodium is already initialised and -1 only on failure, so calling
// it more than once is harmless.
void startSodium() {
  if (sodium_init() < 0) throw PublishError("the crypto library cannot start");
}

std::string toBase64(const std::uint8_t* data, std::size_t size) {
  // The encoded length includes a terminating NUL, and the resize below strips it; a 42-byte
  // public blob gives 56 characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string keyIdHex(const KeyPair& keys) {
  // minisign shows the id as a little-endian 64-bit number.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  // Bytes go from last to first, so an id whose first byte is 01 and whose other bytes are 00
  // prints as "0000000000000001".
  for (int i = 7; i >= 0; --i) {
    hex += digits[keys.keyId[i] >> 4];
    hex += digits[keys.keyId[i] & 15];
  }
  return hex;
}

// An unkeyed 32-byte BLAKE2b hash. formatSecretKey uses it to fill the checksum and parseSecretKey
// uses it to check one, so both must hash the same bytes in the same order.
std::array<std::uint8_t, kChecksumBytes> secretChecksum(const KeyPair& keys) {
  std::array<std::uint8_t, kChecksumBytes> sum{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sum.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&st, keys.keyId.data(), keys.keyId.size());
  crypto_generichash_update(&st, keys.secretKey.data(), keys.secretKey.size());
  crypto_generichash_final(&st, sum.data(), sum.size());
  return sum;
}

}  // namespace

KeyPair generateKeyPair() {
  startSodium();
  KeyPair keys;
  // The key id is random and only names the key; signatures carry it so a verifier can match them
  // to this key.
  randombytes_buf(keys.keyId.data(), keys.keyId.size());
  crypto_sign_keypair(keys.publicKey.data(), keys.secretKey.data());
  return keys;
}

std::string formatPublicKey(const KeyPair& keys) {
  // "Ed" + 8 id bytes + 32 public-key bytes = 42 bytes.
  std::vector<std::uint8_t> blob{'E', 'd'};
  blob.insert(blob.end(), keys.keyId.begin(), keys.keyId.end());
  blob.insert(blob.end(), keys.publicKey.begin(), keys.publicKey.end());
  return std::string(kUntrusted) + "minisign public key " + keyIdHex(keys) + "\n" +
         toBase64(blob.data(), blob.size()) + "\n";
}

std::string formatSecretKey(const KeyPair& keys) {
  // Starts zeroed, so the kdf tag, salt and limits stay zero: no password protection.
  std::vector<std::uint8_t> blob(kSecretBlobBytes, 0);
  blob[0] = 'E';
  blob[1] = 'd';
  // kdf alg stays 0,0: the key is not password-protected.
  blob[4] = 'B';
  blob[5] = '2';
  std::memcpy(blob.data() + kKeyIdOffset, keys.keyId.data(), 8);
  std::memcpy(blob.data() + kKeyIdOffset + 8, keys.secretKey.data(), 64);
  const auto sum = secretChecksum(keys);
  std::memcpy(blob.data() + kKeyIdOffset + 8 + 64, sum.data(), sum.size());
  std::string text = std::string(kUntrusted) + "minisign secret key " + keyIdHex(keys) + "\n" +
                     toBase64(blob.data(), blob.size()) + "\n";
  // Only the binary copy is cleared here; the returned text still encodes the key, and
  // writeKeyFiles clears it after writing.
  sodium_memzero(blob.data(), blob.size());
  return text;
}

KeyPair parseSecretKey(std::string_view text) {
  startSodium();
  std::size_t nl = text.find('\n');
  if (!text.starts_with("untrusted comment:") || nl == std::string_view::npos)
    throw PublishError("the secret key is not in minisign's format");
  std::string_view b64 = text.substr(nl + 1);
  // Only the second line is decoded, and a CR from a CRLF file is cut off with the newline.
  b64 = b64.substr(0, b64.find_first_of("\r\n"));
  // One byte of slack beyond a valid blob; any decoded length other than 158 is refused by the
  // check below.
  std::vector<std::uint8_t> blob(kSecretBlobBytes + 1);
  std::size_t len = 0;
  if (sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != kSecretBlobBytes || blob[0] != 'E' || blob[1] != 'd' || blob[4] != 'B' || blob[5] != '2')
    throw PublishError("the secret key is not in minisign's format");
  // A nonzero kdf tag means the secret key is encrypted with a password, which this code cannot
  // decrypt.
  if (blob[2] != 0 || blob[3] != 0)
    throw PublishError(
        "the secret key is password-protected; sign with minisign -S, or create an unprotected key with "
        "korvalis-publish keygen");
  KeyPair keys;
  std::memcpy(keys.keyId.data(), blob.data() + kKeyIdOffset, 8);
  std::memcpy(keys.secretKey.data(), blob.data() + kKeyIdOffset + 8, 64);
  const std::uint8_t* stored = blob.data() + kKeyIdOffset + 8 + 64;
  const auto sum = secretChecksum(keys);
  // The public half must follow from the seed. minisign leaves the checksum
  // of an unprotected key zeroed; ours is filled.
  const bool zeroed = sodium_is_zero(stored, kChecksumBytes);
  std::array<std::uint8_t, 32> seed{}, derivedPublic{};
  // libsodium's secret key is the 32-byte seed followed by the public key. Rebuilding the pair
  // from the seed and comparing all 64 bytes proves the stored public half belongs to the seed,
  // and the derived public key is what the returned KeyPair carries.
  crypto_sign_ed25519_sk_to_seed(seed.data(), keys.secretKey.data());
  std::array<std::uint8_t, 64> rebuilt{};
  crypto_sign_seed_keypair(derivedPublic.data(), rebuilt.data(), seed.data());
  const bool consistent = sodium_memcmp(rebuilt.data(), keys.secretKey.data(), 64) == 0;
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(rebuilt.data(), rebuilt.size());
  const bool checksumOk = zeroed || sodium_memcmp(stored, sum.data(), kChecksumBytes) == 0;
  // Cleared before the damage check can throw, so no path leaves the decoded blob in memory.
  sodium_memzero(blob.data(), blob.size());
  if (!consistent || !checksumOk)
    throw PublishError("the secret key is damaged");
  keys.publicKey = derivedPublic;
  return keys;
}

void writeKeyFiles(const KeyPair& keys, const std::filesystem::path& secretKeyFile,
                   const std::filesystem::path& publicKeyFile) {
  // The secret key is written first; if its file already exists, the call throws before the public
  // key file is touched, so an existing pair is never half-replaced.
  std::string secret = formatSecretKey(keys);
  try {
    writeNewPrivateFile(secretKeyFile, secret);
  } catch (...) {
    sodium_memzero(secret.data(), secret.size());
    throw;
  }
  sodium_memzero(secret.data(), secret.size());
  writeFileAtomically(publicKeyFile, formatPublicKey(keys));
}

std::string signFile(const KeyPair& keys, const std::filesystem::path& file, std::string_view trustedComment) {
  startSodium();
  // The three-character string_view includes the NUL that a plain literal would end at, so
  // embedded NUL bytes are refused too.
  if (trustedComment.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw PublishError("the trusted comment must be a single line");

  std::array<unsigned char, 64> hash{};
  if (!prehashFile(file, hash)) throw PublishError("cannot read " + file.string());

  // "ED", unlike the keys' "Ed", marks a signature over the prehash rather than over the raw file.
  std::vector<std::uint8_t> sigBlob{'E', 'D'};
  sigBlob.insert(sigBlob.end(), keys.keyId.begin(), keys.keyId.end());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), keys.secretKey.data());
  sigBlob.insert(sigBlob.end(), sig.begin(), sig.end());

  // The global signature covers the file signature followed by the comment text, so the trusted
  // comment cannot be swapped onto another signature.
  std::vector<std::uint8_t> globalInput(sig.begin(), sig.end());
  globalInput.insert(globalInput.end(), trustedComment.begin(), trustedComment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, globalInput.data(), globalInput.size(), keys.secretKey.data());

  // Four lines: the untrusted comment, base64 of "ED" + key id + signature, the trusted comment,
  // and base64 of the global signature.
  return std::string(kUntrusted) + "signature from korvalis-publish secret key\n" +
         toBase64(sigBlob.data(), sigBlob.size()) + "\ntrusted comment: " + std::string(trustedComment) + "\n" +
         toBase64(global.data(), global.size()) + "\n";
}

}  // namespace korvalis::publish
