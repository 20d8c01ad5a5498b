/*
 * Sets up logging and the game profile for the engine: stderr redirected to a log file shared with
 * the engine's child processes, a Qt log filter keeping errors, and a named, persistent profile
 * with one folder for storage and cache.
 */
#include "enginesetup.h"

#include <QFile>
#include <QLoggingCategory>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvalis::client {

bool redirectEngineLog(const QString& logFile) {
  const QByteArray path = QFile::encodeName(logFile);
  // Flushing first keeps text already buffered for the old stderr out of the log file.
  std::fflush(stderr);
#ifdef _WIN32
  return std::freopen(path.constData(), "a", stderr) != nullptr;
#else
  // dup2 keeps descriptor 2 itself pointing at the file, which is what the
  // engine's child processes inherit.
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The copy made by dup2 does not carry O_CLOEXEC, so descriptor 2 is inherited by the engine's
  // children while the temporary descriptor is not.
  const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return ok;
#endif
}

void limitQtLogToErrors() {
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
}

QWebEngineProfile* createGameProfile(const QString& cacheFolder, QObject* parent) {
  // A named profile is a disk-based one; Qt makes an unnamed profile off-the-record.
  auto* profile = new QWebEngineProfile(QStringLiteral("Korvalis"), parent);
  profile->setPersistentStoragePath(cacheFolder);
  profile->setCachePath(cacheFolder);
  profile->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  profile->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  return profile;
}

}  // namespace korvalis::client
