// The publisher's signature on an update package. A program folder that holds
// a publisher key accepts only packages that carry a minisign signature made
// with that key, whose trusted comment names the version being installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalis::updater {

inline constexpr const char* kPublisherKeyFile = "publisher.pub";
inline constexpr const char* kSignatureSuffix = ".minisig";

// The key text of folder/publisher.pub; nullopt when there is no such file.
// A key file that cannot be read gives the empty text, which verifies nothing.
std::optional<std::string> readPublisherKey(const std::filesystem::path& folder);

// True when `token` is one of the blank-separated words of `text`.
bool hasToken(std::string_view text, std::string_view token);

// Empty when `package` verifies against `signatureText` with `publicKey` and
// the trusted comment holds the token "version:" + version; otherwise the reason.
std::string packageRejection(const std::filesystem::path& package, std::string_view signatureText,
                             std::string_view publicKey, const std::string& version);

// Writes `signatureText` to package + ".minisig" (whole or not at all);
// false when it cannot.
bool keepSignature(const std::filesystem::path& package, const std::string& signatureText);

}  // namespace korvalis::updater
