/*
 * Checks minisign detached signatures with libsodium. verifyFileSignature parses the public key,
 * then the four signature lines, and rejects on an unknown algorithm or a different key id. It
 * then verifies the file signature over either the streamed BLAKE2b-512 hash or the whole file.
 * Last, it verifies the global signature over that file signature followed by the trusted comment,
 * returning the comment only when both pass. Each failure becomes a SignatureCheck carrying a
 * reason.
 */
#include "signatureverifier.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace korvalis {

namespace {

// Both blobs begin with a 2-byte algorithm and the 8-byte key id, so key and signature bytes start
// at offset 10.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBlob = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBlob = 2 + kKeyIdBytes + crypto_sign_BYTES;           // 74
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strips one trailing CR per line. Example: "a\r\n\nb\n" gives "a", "", "b". A final newline adds
// no empty line, and empty text gives none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes base64 that must come out at exactly `expected` bytes.
bool decodeExact(std::string_view b64, std::size_t expected, std::vector<unsigned char>& out) {
  // One spare byte: a decode one byte too long passes the call but fails the length test, and a
  // longer one fails the call. The null ignore list means no character is skipped.
  out.assign(expected + 1, 0);
  std::size_t len = 0;
  b64 = trim(b64);
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != expected)
    return false;
  out.resize(expected);
  return true;
}

SignatureCheck fail(std::string why) {
  SignatureCheck r;
  r.error = std::move(why);
  return r;
}

// Holds the whole file in memory; end of file is not an error, only bad() is.
bool readWhole(const std::filesystem::path& file, std::vector<unsigned char>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

bool prehashFile(const std::filesystem::path& file, std::array<unsigned char, 64>& hash) {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  crypto_generichash_state state;
  // No key and a 64-byte output: plain BLAKE2b-512.
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last short read sets eof and fail, but gcount still covers its bytes, so they are hashed
    // before the loop ends.
    if (in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(in.gcount()));
  }
  if (in.bad()) return false;
  crypto_generichash_final(&state, hash.data(), hash.size());
  return true;
}

SignatureCheck verifyFileSignature(const std::filesystem::path& file, std::string_view signatureText,
                                   std::string_view publicKeyText) {
  // Later calls return 1 and pass; only -1 stops here.
  if (sodium_init() < 0) return fail("the crypto library cannot start");

  // Public key: the comment line is optional.
  std::vector<std::string_view> keyLines;
  // Blank key lines are dropped, but signature lines are not, so a blank line in the signature
  // shifts the indexes and fails.
  for (std::string_view l : splitLines(publicKeyText))
    if (!trim(l).empty()) keyLines.push_back(l);
  if (!keyLines.empty() && keyLines.front().starts_with(kUntrusted)) keyLines.erase(keyLines.begin());
  std::vector<unsigned char> key;
  if (keyLines.empty() || !decodeExact(keyLines.front(), kPublicKeyBlob, key) || key[0] != 'E' || key[1] != 'd')
    return fail("the public key is not a minisign public key");

  const auto lines = splitLines(signatureText);
  // Lines are: untrusted comment, signature blob, trusted comment, global signature; lines past
  // the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the signature is not in minisign's format");
  std::vector<unsigned char> sig, global;
  if (!decodeExact(lines[1], kSignatureBlob, sig) || !decodeExact(lines[3], crypto_sign_BYTES, global))
    return fail("the signature is not in minisign's format");
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D')) return fail("unknown signature algorithm");
  // A different key id is rejected before the file is read or hashed.
  if (std::memcmp(sig.data() + 2, key.data() + 2, kKeyIdBytes) != 0)
    return fail("the signature was made with a different key");

  const unsigned char* pk = key.data() + 2 + kKeyIdBytes;
  const unsigned char* fileSig = sig.data() + 2 + kKeyIdBytes;
  int verified = -1;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (!prehashFile(file, hash)) return fail("the file cannot be read");
    // For "ED" the signed message is the 64-byte hash, not the file.
    verified = crypto_sign_verify_detached(fileSig, hash.data(), hash.size(), pk);
  } else {
    // The legacy form signs the raw bytes, so the file is held in memory.
    std::vector<unsigned char> content;
    if (!readWhole(file, content)) return fail("the file cannot be read");
    verified = crypto_sign_verify_detached(fileSig, content.data(), content.size(), pk);
  }
  if (verified != 0) return fail("the file does not match its signature");

  // The comment is the rest of the line after "trusted comment: ", with any CR already removed.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The message is the 64-byte file signature followed by the comment, so a comment cannot be
  // moved onto another file's signature.
  std::vector<unsigned char> signedComment(fileSig, fileSig + crypto_sign_BYTES);
  signedComment.insert(signedComment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signedComment.data(), signedComment.size(), pk) != 0)
    return fail("the trusted comment does not match its signature");

  SignatureCheck ok;
  ok.ok = true;
  // Set only here, so a failed check never carries a comment.
  ok.trustedComment = std::string(comment);
  return ok;
}

}  // namespace korvalis
