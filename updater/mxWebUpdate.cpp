/*
 * Reads an update info page over HTTP, decides whether it offers a newer version, downloads the
 * package and starts it only after its detached signature verifies. CheckForAnUpdate drives the
 * sequence: GetInfo follows redirections, ParseInfoLines fills FFields from the page's META lines,
 * CompareVersions decides, then DownloadFile and RunPackage run. FetchURL carries both the page
 * and the package and sets FDownloadResult, which each later step reads. The On handlers are
 * called at fixed points and may veto steps, rename the target file or pump the UI.
 */
#include "mxWebUpdate.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "httpclient.h"
#include "platform.h"
#include "signatureverifier.h"
#include "textcodec.h"

namespace korvalis {

namespace {

// Character counts follow UTF-16 code units, as the page format was defined
// on UTF-16 text: a character outside the BMP counts as two.
std::size_t sequenceLength(unsigned char lead) {
  // Bytes below 0xC0 (ASCII and stray continuation bytes) and bytes from 0xF8 up step one byte, so
  // a malformed sequence never stalls a scan.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

// Only a four-byte sequence encodes a character above U+FFFF, which UTF-16 splits into a surrogate
// pair.
std::size_t unitsOf(std::size_t seqLen) { return seqLen == 4 ? 2 : 1; }

// Byte position `count` characters after `pos` (clamped to the end).
std::size_t skipChars(std::string_view s, std::size_t pos, std::size_t count) {
  // A four-byte character is skipped whole even when only one unit is left; count then drops to 0
  // instead of wrapping.
  while (count > 0 && pos < s.size()) {
    std::size_t len = sequenceLength(static_cast<unsigned char>(s[pos]));
    std::size_t units = unitsOf(len);
    pos += len;
    count = count > units ? count - units : 0;
  }
  return pos < s.size() ? pos : s.size();
}

// The text from `start` up to the first double quote within a window of at
// most 255 characters; empty when the window holds none.
std::string quotedWithinWindow(std::string_view s, std::size_t start) {
  // Only characters before the 255th unit are tested as the closing quote. For ASCII text, index
  // 254 is still checked, then units reaches 255 and the scan stops, so the longest value found is
  // 254 characters.
  constexpr std::size_t kWindow = 255;
  std::size_t pos = start, units = 0;
  while (pos < s.size()) {
    if (s[pos] == '"') return std::string(s.substr(start, pos - start));
    std::size_t len = sequenceLength(static_cast<unsigned char>(s[pos]));
    units += unitsOf(len);
    if (units >= kWindow) break;
    pos += len;
  }
  // Also empty when the text ends before any quote.
  return {};
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = sequenceLength(lead);
    // A sequence that runs past the end is taken as its lead byte alone.
    if (i + len > s.size()) len = 1;
    char32_t cp = lead;
    // The masks keep the payload bits of the lead byte; each continuation byte then adds six bits.
    if (len == 2) cp = lead & 0x1F;
    if (len == 3) cp = lead & 0x0F;
    if (len == 4) cp = lead & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Example: U+1F600 less 0x10000 is 0xF600, giving the pair 0xD83D, 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A dotted component as an integer; anything that is not one counts as 0.
long long componentValue(std::string_view s) {
  s = skipBlanks(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Examples: " 12" and "+12" give 12 and "-3" gives -3, while an empty part, "1a" and "x" give 0.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) value = -value;
  // A value outside the 32-bit range, such as 3000000000, also counts as 0; one too big even for
  // 64 bits has already failed in from_chars.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
  return value;
}

// Leading blanks, optional sign, digits with '.' as decimal point, optional
// exponent, nothing after. Independent of the locale.
bool parseNumber(std::string_view s, double& out) {
  s = skipBlanks(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would also take "inf", "nan" and a second sign.
  if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Any trailing text, trailing blanks included, makes the string invalid: "1.5 " fails, while
  // ".5" and "2e3" pass.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = negative ? -value : value;
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isWebUrl(std::string_view url) { return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://"); }

// Clears FActive on every way out of a check, an exception included.
class ActiveScope {
 public:
  explicit ActiveScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~ActiveScope() { flag_ = false; }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void TmxProductInfo::SetURL(const std::string& value) {
  FURL = isWebUrl(value) ? value : "http://" + value;
}

std::vector<std::string> SplitInfoLines(std::string_view body) {
  // Text after the first NUL byte is dropped before splitting.
  std::string text = ansiToUtf8(body);
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // CR, LF and CR LF each end one line, so "a\r\nb\rc\n" gives a, b, c. Two breaks in a row give
  // an empty entry, but a final break adds none.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text, start, i - start);
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text, start);
  return lines;
}

std::string ExtractContent(std::string_view line) {
  std::string upper(line);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // ASCII-only upper-casing keeps byte offsets, so positions carry over.
  std::size_t pos = upper.find("CONTENT=");
  if (pos == std::string::npos) return {};
  // pos + 8 lands on the character after CONTENT=, which is skipped as the opening quote; for
  // CONTENT="1.2" the result is 1.2.
  return quotedWithinWindow(line, skipChars(line, pos + 8, 1));
}

// Every line is compared with every tag: a later line with the same tag overwrites an earlier one,
// and a field whose tag never appears stays empty.
TmxInfoFields ParseInfoLines(const std::vector<std::string>& lines, const TmxTagInfo& tags) {
  TmxInfoFields f;
  const std::pair<const std::string*, std::string*> order[] = {
      {&tags.ProductName, &f.ProductName},     {&tags.ClientFileName, &f.ClientFileName},
      {&tags.Version, &f.ProductVersion},      {&tags.Author, &f.Author},
      {&tags.Email, &f.EMail},                 {&tags.Download, &f.UpdateURL},
      {&tags.Redirection, &f.RedirectionURL},  {&tags.RunParameters, &f.RunParameters},
  };
  for (const std::string& line : lines) {
    // Unlike CONTENT=, this marker is matched case-sensitively, so only upper-case META NAME lines
    // are read.
    std::size_t pos = line.find("META NAME");
    if (pos == std::string::npos) continue;
    // pos + 9 is just past META NAME, and skipping two characters passes the '=' and the opening
    // quote, so <META NAME="mxVersion" yields mxVersion.
    std::string name = quotedWithinWindow(line, skipChars(line, pos + 9, 2));
    for (const auto& [tag, field] : order)
      if (*tag == name) *field = ExtractContent(line);
  }
  return f;
}

bool CompareVersions(const std::string& installed, const std::string& offered, TmxVersionFormat format) {
  switch (format) {
    // Components are compared left to right as integers. Installed 1.2.1 against offered 1.3 is
    // newer at the second part. Installed 1.2.1 against offered 1.2 is not, as the missing offered
    // part counts as 0.
    case vfStandard: {
      std::string_view l = installed, r = offered;
      for (;;) {
        std::size_t ldot = l.find('.'), rdot = r.find('.');
        long long a = componentValue(l.substr(0, ldot));
        long long b = componentValue(r.substr(0, rdot));
        if (b > a) return true;
        if (b < a) return false;
        // The installed version alone sets the number of passes.
        if (ldot == std::string_view::npos) return false;
        l.remove_prefix(ldot + 1);
        r = rdot == std::string_view::npos ? std::string_view() : r.substr(rdot + 1);
      }
    }
    case vfString:
      // Code-unit order of the UTF-16 forms, with case significant: offered "10" against installed
      // "9" is not newer.
      return toUtf16(offered) > toUtf16(installed);
    case vfNumber: {
      double a = 0, b = 0;
      // A value that does not parse on either side means no update, never an error.
      if (!parseNumber(installed, a) || !parseNumber(offered, b)) return false;
      return b > a;
    }
  }
  return false;
}

TmxWebUpdate::TmxWebUpdate() = default;

TmxWebUpdate::~TmxWebUpdate() { Abort(); }

std::string TmxWebUpdate::Version() const {
  char text[16];
  // The high byte is the major part and the low byte the minor: 0x0102 prints as 1.2.
  std::snprintf(text, sizeof text, "%d.%d", (FVersion >> 8) & 0xFF, FVersion & 0xFF);
  return text;
}

void TmxWebUpdate::ParseInfo() { FFields = ParseInfoLines(FInfo, FTagInfo); }

bool TmxWebUpdate::IsNewerVersion(const std::string& installed, const std::string& offered,
                                  TmxVersionFormat format) {
  bool newer = CompareVersions(installed, offered, format);
  // Not newer, unparsable versions included, fires the no-update event, and CheckForAnUpdate then
  // stops.
  if (!newer) DoNoUpdateFound();
  return newer;
}

bool TmxWebUpdate::CheckForAnUpdate() {
  // A check already under way, for example one re-entered from a handler while a transfer pumps
  // messages, returns false at once.
  if (FActive) return false;
  ActiveScope active(FActive);
  // Cleared so that GetInfo starts from the product URL rather than from a redirection left by the
  // previous check.
  FFields.RedirectionURL.clear();
  DoBeforeGetInfo();
  GetInfo();
  DoAfterGetInfo();
  // A page read without error but lacking the product name or version counts as a failed download.
  if (FFields.ProductName.empty() || FFields.ProductVersion.empty()) {
    DoDownloadError();
    FDownloadResult = false;
  }
  if (!FDownloadResult) return false;
  if (!IsNewerVersion(FProductInfo.Version(), FFields.ProductVersion, FProductInfo.VersionFormat())) return false;
  bool canUpdate = true;
  if (OnUpdateAvailable) OnUpdateAvailable(*this, FProductInfo.Version(), FFields.ProductVersion, canUpdate);
  if (!canUpdate) return false;
  if (!ShowInfoDialog()) return false;
  DownloadFile();
  if (!FDownloadResult) return false;
  // Without uoRunUpdate the package stays downloaded and true is returned; TerminateApplication
  // runs after RunPackage whether or not the package started.
  if (FOptions.has(uoRunUpdate)) {
    RunPackage();
    if (FOptions.has(uoTerminate) && TerminateApplication) TerminateApplication();
  }
  return true;
}

void TmxWebUpdate::GetInfo() {
  // Each pass fetches one page: the first from the product URL, later ones from the redirection
  // the previous page named. The limit is tested before the fetch, so at most kMaxInfoPages pages
  // are read.
  for (int pages = 0;; ++pages) {
    // Emptied first so that a failed fetch leaves no values from an earlier page; RedirectionURL
    // is kept because it chooses the URL.
    FFields.ProductVersion.clear();
    FFields.UpdateURL.clear();
    FFields.Author.clear();
    FFields.EMail.clear();
    FFields.ProductName.clear();
    FFields.RunParameters.clear();
    const std::string url = FFields.RedirectionURL.empty() ? FProductInfo.URL() : FFields.RedirectionURL;
    if (pages == kMaxInfoPages) {
      // A cycle or an endless chain of redirections.
      FDownloadResult = false;
      DoDownloadError();
      return;
    }
    FetchURL(url, Target::InfoLines);
    if (!FDownloadResult) return;
    ParseInfo();
    if (FFields.RedirectionURL.empty()) return;
  }
}

void TmxWebUpdate::DownloadFile() {
  FFileName = GetDefaultFileName();
  if (OnGetClientFileName) OnGetClientFileName(*this, FFileName);
  // Set false first so that every early return reads as a failed download.
  FDownloadResult = false;
  std::error_code ec;
  const auto path = platform::pathFromUtf8(FFileName);
  // Only an existing non-directory file asks for consent; a directory of that name, or an error
  // while checking, goes on to the fetch.
  if (!FFileName.empty() && std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec)) {
    bool overwrite = FOptions.has(uoOverwrite);
    if (OnClientFileExists) OnClientFileExists(*this, FFileName, overwrite);
    if (!overwrite) {
      DoDownloadError();
      return;
    }
  }
  DoBeforeDownload(FFileName);
  // Runs even with an empty FFileName; FetchURL then fails and reports the error.
  FetchURL(FFields.UpdateURL, Target::File);
  DoAfterDownload(FFileName);
}

void TmxWebUpdate::FetchURL(const std::string& url, Target target) {
  bool ok = false;
  // Only the transfer and its progress handlers are caught here; the error
  // event itself runs outside, so a throwing error handler reaches the caller.
  try {
    // An address that is not http or https, an empty one included, fails as a transport error
    // before any connection.
    if (!isWebUrl(url)) throw HttpTransportError("not an http or https URL");
    HttpClient client;
    client.onReceiveBegin = [this](std::int64_t announced) { HTTPWorkBegin(announced); };
    client.onReceived = [this](std::int64_t received) { HTTPWork(received); };
    if (target == Target::InfoLines) {
      // The page body is capped at kMaxInfoPageBytes and replaces FInfo only when get returns
      // without throwing.
      StringSink sink(kMaxInfoPageBytes);
      client.get(url, sink);
      FInfo = SplitInfoLines(sink.data());
    } else {
      if (FFileName.empty()) throw HttpTransportError("no folder for the package");
      FileSink sink(platform::pathFromUtf8(FFileName));
      client.get(url, sink);
      sink.commit();
    }
    ok = true;
  } catch (...) {
    ok = false;
  }
  FDownloadResult = ok;
  if (!ok) DoDownloadError();
  // An abort turns success into failure afterwards, without a second error event.
  if (FAborting) FDownloadResult = false;
}

void TmxWebUpdate::HTTPWorkBegin(std::int64_t announced) {
  // Keeps the low 32 bits: an announced -1 stays -1, and 0x100000010 becomes 16.
  FFileSize = static_cast<std::int32_t>(static_cast<std::uint32_t>(announced));
  FDownloadedSize = 0;
}

void TmxWebUpdate::HTTPWork(std::int64_t received) {
  FDownloadedSize = static_cast<std::uint32_t>(received);
  DoDownload();
  // Lets the caller keep its window responsive between received blocks; FActive keeps a second
  // check from starting.
  if (ProcessMessages) ProcessMessages();
}

std::string TmxWebUpdate::GetDefaultFileName() {
  const std::string& client = FFields.ClientFileName;
  // Any folder or drive part the page gives is dropped: sub\pkg.zip and C:pkg.zip both become
  // pkg.zip.
  std::size_t cut = client.find_last_of("\\/:");
  const std::string name = cut == std::string::npos ? client : client.substr(cut + 1);
  std::error_code ec;
  // The target folder is used only when it is an existing directory. Otherwise the temporary
  // folder is used, or an empty name when there is none, which makes the fetch fail.
  if (!FTargetFolder.empty() && std::filesystem::is_directory(platform::pathFromUtf8(FTargetFolder), ec)) {
    std::string folder = FTargetFolder;
    const char last = folder.back();
    if (last != '/' && last != static_cast<char>(std::filesystem::path::preferred_separator))
      folder += static_cast<char>(std::filesystem::path::preferred_separator);
    return folder + name;
  }
  const auto temp = platform::tempFolder();
  if (temp.empty()) return {};
  return platform::pathToUtf8(temp) + name;
}

bool TmxWebUpdate::ShowInfoDialog() {
  bool showInfo = true, checkForUpdate = true;
  // Handlers may skip the dialog, which then counts as consent.
  if (OnBeforeShowInfo) OnBeforeShowInfo(*this, showInfo, checkForUpdate);
  if (!showInfo) return true;
  // In this class ExecuteInfoDialog returns false, so showing the dialog stops the check here.
  bool ok = ExecuteInfoDialog(checkForUpdate);
  if (OnAfterShowInfo) OnAfterShowInfo(*this, checkForUpdate);
  return ok;
}

bool TmxWebUpdate::ExecuteInfoDialog(bool&) { return false; }

void TmxWebUpdate::RunPackage() {
  // Verification runs first, so a package that does not verify is never opened; either failure
  // fires the cannot-execute event.
  if (!PackageVerifies() || !OpenPackage(FFileName, FFields.RunParameters)) DoCannotExecute();
}

// Downloaded code is started only when it carries the publisher's signature.
bool TmxWebUpdate::PackageVerifies() {
  // No public key, or a download address that is not http(s), means no verification and so no
  // start.
  if (FPublicKey.empty() || !isWebUrl(FFields.UpdateURL)) return false;
  std::string signature;
  try {
    HttpClient client;
    StringSink sink(kMaxSignatureBytes);
    // The signature is looked for beside the package, at its URL plus .minisig, and read up to
    // kMaxSignatureBytes.
    client.get(FFields.UpdateURL + ".minisig", sink);
    signature = sink.take();
  } catch (...) {
    // Any failure to fetch it counts as not verified.
    return false;
  }
  return verifyFileSignature(platform::pathFromUtf8(FFileName), signature, FPublicKey).ok;
}

bool TmxWebUpdate::OpenPackage(const std::string& fileName, const std::string& parameters) {
  return platform::shellOpen(fileName, parameters);
}

void TmxWebUpdate::DoDownload() {
  if (OnDownload) OnDownload(*this, FFileSize, static_cast<std::int32_t>(FDownloadedSize));
}
void TmxWebUpdate::DoDownloadError() {
  if (OnDownloadError) OnDownloadError(*this);
}
void TmxWebUpdate::DoBeforeDownload(const std::string& FileName) {
  if (OnBeforeDownload) OnBeforeDownload(*this, FileName);
}
void TmxWebUpdate::DoAfterDownload(const std::string& FileName) {
  if (OnAfterDownload) OnAfterDownload(*this, FileName);
}
void TmxWebUpdate::DoNoUpdateFound() {
  if (OnNoUpdateFound) OnNoUpdateFound(*this);
}
void TmxWebUpdate::DoAfterGetInfo() {
  if (OnAfterGetInfo) OnAfterGetInfo(*this);
}
void TmxWebUpdate::DoBeforeGetInfo() {
  if (OnBeforeGetInfo) OnBeforeGetInfo(*this);
}
void TmxWebUpdate::DoCannotExecute() {
  if (OnCannotExecute) OnCannotExecute(*this);
}

}  // namespace korvalis
