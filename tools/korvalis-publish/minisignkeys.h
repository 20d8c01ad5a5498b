// The publisher's Ed25519 key pair in minisign's file formats, and detached
// signatures minisign can check (prehashed "ED": BLAKE2b-512 of the file).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvalis::publish {

struct KeyPair {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> publicKey{};
  std::array<std::uint8_t, 64> secretKey{};  // libsodium layout: seed, then public key
};

KeyPair generateKeyPair();

// "untrusted comment: ...\n" + base64("Ed" + key id + public key) + "\n"
std::string formatPublicKey(const KeyPair& keys);
// minisign's unencrypted secret key file (as "minisign -G -W" writes it).
std::string formatSecretKey(const KeyPair& keys);
// Reads an unencrypted minisign secret key file; a password-protected or
// damaged key is refused with the reason.
KeyPair parseSecretKey(std::string_view text);

// Writes a new key pair: the secret key with mode 0600, refusing to replace an
// existing one; the public key beside it. The secret key is never printed.
void writeKeyFiles(const KeyPair& keys, const std::filesystem::path& secretKeyFile,
                   const std::filesystem::path& publicKeyFile);

// The text of `file`.minisig, with the given trusted comment (one line).
std::string signFile(const KeyPair& keys, const std::filesystem::path& file, std::string_view trustedComment);

}  // namespace korvalis::publish
