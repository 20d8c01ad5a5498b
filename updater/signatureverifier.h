// Checks a file against a detached minisign signature (Ed25519, libsodium).
//
// Public key text: an optional "untrusted comment:" line, then the base64 of
// "Ed" + 8-byte key id + 32-byte public key.
// Signature text: "untrusted comment:" line; base64 of a 2-byte algorithm
// ("Ed": over the raw file, "ED": over its BLAKE2b-512 hash) + key id +
// 64-byte signature; "trusted comment: <text>" line; base64 of the 64-byte
// global signature over (signature || trusted comment text).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvalis {

struct SignatureCheck {
  bool ok = false;
  std::string error;           // why it failed; empty when ok
  std::string trustedComment;  // the text after "trusted comment: ", set only when ok
};

// Passes only when the key ids match, the file signature verifies and the
// global signature over the trusted comment verifies. Never throws.
SignatureCheck verifyFileSignature(const std::filesystem::path& file, std::string_view signatureText,
                                   std::string_view publicKeyText);

// The BLAKE2b-512 hash that "ED" signatures sign, read from the file as a
// stream. False when the file cannot be read. Signers use it too, so both
// sides hash alike.
bool prehashFile(const std::filesystem::path& file, std::array<unsigned char, 64>& hash);

}  // namespace korvalis
