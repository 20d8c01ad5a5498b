#include "packagecheck.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "signatureverifier.h"

namespace korvalis::updater {

namespace {
// A minisign key file is two short lines; anything much bigger is not one.
constexpr std::uintmax_t kMaxKeyFileBytes = 4096;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::optional<std::string> readPublisherKey(const std::filesystem::path& folder) {
  const auto file = folder / kPublisherKeyFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return std::nullopt;
  // From here on a key is expected: whatever goes wrong leaves it unusable.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxKeyFileBytes) return std::string();
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string();
  return text;
}

bool hasToken(std::string_view text, std::string_view token) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !isBlank(text[end])) ++end;
    if (end > pos && text.substr(pos, end - pos) == token) return true;
    pos = end;
  }
  return false;
}

std::string packageRejection(const std::filesystem::path& package, std::string_view signatureText,
                             std::string_view publicKey, const std::string& version) {
  if (publicKey.empty()) return "the publisher key cannot be read";
  const SignatureCheck check = verifyFileSignature(package, signatureText, publicKey);
  if (!check.ok) return check.error.empty() ? "the signature does not verify" : check.error;
  // Binds the signature to the version offered, so an older signed package
  // cannot be passed off as a newer one.
  if (version.empty() || !hasToken(check.trustedComment, "version:" + version))
    return "the signature is not for version " + version;
  return {};
}

bool keepSignature(const std::filesystem::path& package, const std::string& signatureText) {
  const std::filesystem::path target = package.string() + kSignatureSuffix;
  const std::filesystem::path temp = target.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << signatureText;
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (!ec) return true;
  std::filesystem::remove(temp, ec);
  return false;
}

}  // namespace korvalis::updater
