// Makes minisign-format keys and signatures with libsodium, for tests.
#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalis::test {

// Encodes with the standard base64 alphabet and padding; for a 42-byte key blob the buffer is 57
// bytes and the result is 56 characters.
inline std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct SigningKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  // sodium_init must succeed before any random or signing call, and it may be called more than
  // once.
  static SigningKey make() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    SigningKey k;
    // The 8-byte key id is random, so each key made here carries its own id.
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  std::string publicKeyText() const {
    // A two-byte algorithm tag, then the key id, then the 32-byte public key: 42 bytes before
    // encoding.
    std::vector<unsigned char> blob = {'E', 'd'};
    blob.insert(blob.end(), id.begin(), id.end());
    blob.insert(blob.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + base64(blob.data(), blob.size()) + "\n";
  }

  // prehashed: "ED" over BLAKE2b-512 of the file; otherwise "Ed" over its bytes.
  std::string sign(const std::filesystem::path& file, bool prehashed, const std::string& trustedComment) const {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> message = content;
    if (prehashed) {
      // Replaces the message with an unkeyed 64-byte BLAKE2b hash of the content.
      message.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(message.data(), message.size(), content.data(), content.size(), nullptr, 0);
    }
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    // The tag, the key id and the 64-byte signature make 74 bytes, which encode to 100 base64
    // characters.
    std::vector<unsigned char> blob = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    blob.insert(blob.end(), id.begin(), id.end());
    blob.insert(blob.end(), sig.begin(), sig.end());
    // The global signature covers the signature bytes followed by the trusted comment, which ties
    // the comment to this one signature.
    std::vector<unsigned char> global(sig.begin(), sig.end());
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    std::array<unsigned char, crypto_sign_BYTES> globalSig{};
    crypto_sign_detached(globalSig.data(), nullptr, global.data(), global.size(), sk.data());
    // Four lines: the untrusted comment, the signature blob, the trusted comment and the global
    // signature.
    return "untrusted comment: signature from test key\n" + base64(blob.data(), blob.size()) +
           "\ntrusted comment: " + trustedComment + "\n" + base64(globalSig.data(), globalSig.size()) + "\n";
  }
};

}  // namespace korvalis::test
