// The web update engine: reads the update info page, decides whether the
// offered version is newer than the installed one, and downloads the package.
// Plain C++; the info dialog lives in a Qt-side subclass (mxWebUpdateInfo.h).
//
// Everything runs on the calling thread inside CheckForAnUpdate. Text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis {

enum TmxUpdateOption : std::uint8_t { uoRunUpdate = 0, uoTerminate = 1, uoOverwrite = 2 };

// A set of TmxUpdateOption in one byte, bit n for the member of ordinal n.
class TmxUpdateOptions {
 public:
  constexpr TmxUpdateOptions() = default;
  constexpr TmxUpdateOptions(std::initializer_list<TmxUpdateOption> options) {
    for (auto o : options) insert(o);
  }
  constexpr bool has(TmxUpdateOption o) const { return (bits_ >> o) & 1u; }
  constexpr void insert(TmxUpdateOption o) { bits_ = static_cast<std::uint8_t>(bits_ | (1u << o)); }
  constexpr void erase(TmxUpdateOption o) { bits_ = static_cast<std::uint8_t>(bits_ & ~(1u << o)); }
  constexpr std::uint8_t bits() const { return bits_; }
  friend constexpr bool operator==(TmxUpdateOptions, TmxUpdateOptions) = default;

 private:
  std::uint8_t bits_ = 0;
};

enum TmxVersionFormat : std::uint8_t { vfStandard = 0, vfString = 1, vfNumber = 2 };

// The META names the info page uses for each information field.
struct TmxTagInfo {
  std::string Author = "mxAuthor";
  std::string Email = "mxEmail";
  std::string ClientFileName = "mxClientSideName";
  std::string Download = "mxDownload";
  std::string ProductName = "mxProduct";
  std::string Redirection = "mxRedirection";
  std::string RunParameters = "mxRunParameters";
  std::string Version = "mxVersion";
};

// Captions the info dialog's controls receive each time it is shown.
struct TmxInfoCaption {
  std::string OkButton = "&OK";
  std::string CancelButton = "&Cancel";
  std::string CheckForUpdate = "C&heck for updates in the future";
};

class TmxProductInfo {
 public:
  const std::string& URL() const { return FURL; }
  // "http://" and "https://" (any letter case) stay as written; anything else
  // gets "http://" in front, so "" becomes "http://".
  void SetURL(const std::string& value);
  const std::string& Version() const { return FVersion; }  // the installed version
  void SetVersion(const std::string& value) { FVersion = value; }
  TmxVersionFormat VersionFormat() const { return FVersionFormat; }
  void SetVersionFormat(TmxVersionFormat value) { FVersionFormat = value; }

 private:
  std::string FURL = "http://";
  std::string FVersion = "1.0";
  TmxVersionFormat FVersionFormat = vfStandard;
};

// The eight information fields one info page supplies.
struct TmxInfoFields {
  std::string ProductName, ProductVersion, UpdateURL, ClientFileName, RedirectionURL, Author, EMail,
      RunParameters;
};

// Body bytes of an info page -> info lines: decoded from the ANSI code page,
// cut at the first NUL, split at CR LF, lone CR and lone LF.
std::vector<std::string> SplitInfoLines(std::string_view body);

// The CONTENT="..." value of one info line ("" when there is none).
std::string ExtractContent(std::string_view line);

// Reads the info lines with the given tag names; fields no line names stay empty.
TmxInfoFields ParseInfoLines(const std::vector<std::string>& lines, const TmxTagInfo& tags);

// True when `offered` is newer than `installed` by `format`. No events.
bool CompareVersions(const std::string& installed, const std::string& offered, TmxVersionFormat format);

class TmxWebUpdate {
 public:
  using TNotifyEvent = std::function<void(TmxWebUpdate& Sender)>;
  using TDownloadEvent = std::function<void(TmxWebUpdate& Sender, std::int32_t Total, std::int32_t Downloaded)>;
  using TShowInfoEvent = std::function<void(TmxWebUpdate& Sender, bool& ShowInfo, bool& CheckForUpdate)>;
  using TAfterShowInfoEvent = std::function<void(TmxWebUpdate& Sender, bool CheckForUpdate)>;
  using TGetClientFileNameEvent = std::function<void(TmxWebUpdate& Sender, std::string& FileName)>;
  using TDownloadFileEvent = std::function<void(TmxWebUpdate& Sender, const std::string& FileName)>;
  using TClientFileExistsEvent = std::function<void(TmxWebUpdate& Sender, std::string& FileName, bool& Overwrite)>;
  using TUpdateAvailableEvent = std::function<void(TmxWebUpdate& Sender, const std::string& ActualVersion,
                                                   const std::string& NewVersion, bool& CanUpdate)>;

  // At most this many info pages are fetched in one check; a longer chain of
  // redirections is a failed fetch.
  static constexpr int kMaxInfoPages = 10;
  // An info page bigger than this is a failed fetch.
  static constexpr std::size_t kMaxInfoPageBytes = 1u << 20;
  static constexpr std::size_t kMaxSignatureBytes = 64u << 10;

  TmxWebUpdate();
  virtual ~TmxWebUpdate();
  TmxWebUpdate(const TmxWebUpdate&) = delete;
  TmxWebUpdate& operator=(const TmxWebUpdate&) = delete;

  TmxTagInfo& TagInfo() { return FTagInfo; }
  TmxProductInfo& ProductInfo() { return FProductInfo; }
  TmxInfoCaption& InfoCaption() { return FInfoCaption; }
  const TmxTagInfo& TagInfo() const { return FTagInfo; }
  const TmxProductInfo& ProductInfo() const { return FProductInfo; }
  const TmxInfoCaption& InfoCaption() const { return FInfoCaption; }

  // Kept only: no request ever carries them.
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& v) { FUserName = v; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  std::uint32_t HTTPPort() const { return FHTTPPort; }
  void SetHTTPPort(std::uint32_t v) { FHTTPPort = v; }

  TmxUpdateOptions Options() const { return FOptions; }
  void SetOptions(TmxUpdateOptions v) { FOptions = v; }
  // The engine's own version, "1.21". Writing it changes nothing.
  std::string Version() const;
  void SetVersion(const std::string&) {}
  const std::string& TargetFolder() const { return FTargetFolder; }
  void SetTargetFolder(const std::string& v) { FTargetFolder = v; }
  // The publisher's minisign public key text. With uoRunUpdate a downloaded
  // package is started only when UpdateURL + ".minisig" verifies with it.
  const std::string& PublicKey() const { return FPublicKey; }
  void SetPublicKey(const std::string& v) { FPublicKey = v; }

  // Information fields, as the last check left them.
  const std::string& ProductName() const { return FFields.ProductName; }
  const std::string& ProductVersion() const { return FFields.ProductVersion; }
  const std::string& UpdateURL() const { return FFields.UpdateURL; }
  const std::string& ClientFileName() const { return FFields.ClientFileName; }
  const std::string& RedirectionURL() const { return FFields.RedirectionURL; }
  const std::string& Author() const { return FFields.Author; }
  const std::string& EMail() const { return FFields.EMail; }
  const std::string& RunParameters() const { return FFields.RunParameters; }

  bool Active() const { return FActive; }
  // Outcome of the last fetch: inside OnAfterDownload, false after a failed
  // package transfer.
  bool DownloadResult() const { return FDownloadResult; }
  // Local path of the package of the current or last download.
  const std::string& FileName() const { return FFileName; }
  // Lines of the last info page fetched successfully.
  const std::vector<std::string>& Info() const { return FInfo; }

  // Runs one whole check; true only when a package was downloaded and saved.
  // A nested call while a check runs returns false and fires nothing.
  bool CheckForAnUpdate();
  // From now on every fetch ends as failed; a running transfer is not cut.
  void Abort() { FAborting = true; }

  // Reads FInfo into the eight information fields.
  void ParseInfo();
  // CompareVersions; fires DoNoUpdateFound once when the result is false.
  bool IsNewerVersion(const std::string& installed, const std::string& offered, TmxVersionFormat format);

  TDownloadEvent OnDownload;
  TNotifyEvent OnDownloadError;
  TNotifyEvent OnNoUpdateFound;
  TNotifyEvent OnBeforeGetInfo;
  TNotifyEvent OnAfterGetInfo;
  TNotifyEvent OnCannotExecute;
  TShowInfoEvent OnBeforeShowInfo;
  TAfterShowInfoEvent OnAfterShowInfo;
  TDownloadFileEvent OnBeforeDownload;
  TDownloadFileEvent OnAfterDownload;
  TClientFileExistsEvent OnClientFileExists;
  TGetClientFileNameEvent OnGetClientFileName;
  TUpdateAvailableEvent OnUpdateAvailable;

  // Called after every progress event so that the host handles the window
  // messages that are waiting (a GUI host binds it to its event loop).
  std::function<void()> ProcessMessages;
  // Asked after the package was started with uoRunUpdate + uoTerminate: an
  // orderly end of the application that returns at once.
  std::function<void()> TerminateApplication;

 protected:
  virtual void DoDownload();
  virtual void DoDownloadError();
  virtual void DoBeforeDownload(const std::string& FileName);
  virtual void DoAfterDownload(const std::string& FileName);
  virtual void DoNoUpdateFound();
  virtual void DoAfterGetInfo();
  virtual void DoBeforeGetInfo();
  virtual void DoCannotExecute();
  // OnBeforeShowInfo, then the dialog (ExecuteInfoDialog), then OnAfterShowInfo.
  virtual bool ShowInfoDialog();
  virtual std::string GetDefaultFileName();

  // Shows the info dialog modally; true when closed with OK. `checkForUpdate`
  // is the check box state in and out. The plain engine has no dialog and
  // refuses: hosts without one clear ShowInfo in OnBeforeShowInfo.
  virtual bool ExecuteInfoDialog(bool& checkForUpdate);
  // Hands the verified package to the system shell; false when that fails.
  virtual bool OpenPackage(const std::string& fileName, const std::string& parameters);

 private:
  enum class Target { InfoLines, File };
  void GetInfo();
  void DownloadFile();
  void FetchURL(const std::string& url, Target target);
  void HTTPWorkBegin(std::int64_t announced);
  void HTTPWork(std::int64_t received);
  void RunPackage();
  bool PackageVerifies();

  std::int32_t FVersion = 277;
  TmxProductInfo FProductInfo;
  TmxTagInfo FTagInfo;
  TmxUpdateOptions FOptions{uoRunUpdate, uoTerminate};
  TmxInfoCaption FInfoCaption;
  bool FActive = false;
  std::string FFileName;
  std::string FUserName, FPassword;
  std::vector<std::string> FInfo;
  bool FAborting = false;
  TmxInfoFields FFields;
  bool FDownloadResult = false;
  std::int32_t FFileSize = 0;
  std::uint32_t FDownloadedSize = 0;
  std::string FTargetFolder;
  std::uint32_t FHTTPPort = 80;
  std::string FPublicKey;
};

}  // namespace korvalis
