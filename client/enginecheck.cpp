/*
 * Checks, before the engine starts, that its helper program and its resource pack can be found
 * where Qt WebEngine searches. It returns an empty string when both are found, or a message
 * listing every place tried. The helper must be an executable regular file in some candidate, and
 * the resources need qtwebengine_resources.pak in some folder. The helper is checked first, so a
 * missing helper hides any resource problem.
 */
#include "enginecheck.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>

namespace korvalis::client {
namespace {

// The places Qt WebEngine searches, in its order; its environment variable,
// when set, is the only place it looks for the helper.
QStringList helperCandidates() {
  const QString name = QStringLiteral("QtWebEngineProcess");
  const QString fromEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  // When the variable is set, it is the only candidate, even if no file is there.
  if (!fromEnv.isEmpty()) return {fromEnv};
  return {QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + u'/' + name,
          QCoreApplication::applicationDirPath() + u'/' + name};
}

QStringList resourceFolders() {
  QStringList folders;
  const QString fromEnv = qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH");
  if (!fromEnv.isEmpty()) folders << fromEnv;
  const QString data = QLibraryInfo::path(QLibraryInfo::DataPath);
  // The order is: variable, then data/resources, then data, then the program's own folder; the
  // first folder holding the pack ends the search.
  folders << data + QStringLiteral("/resources") << data << QCoreApplication::applicationDirPath();
  return folders;
}

}  // namespace

QString engineStartProblem() {
  bool helper = false;
  for (const QString& path : helperCandidates()) {
    const QFileInfo info(path);
    if (info.isFile() && info.isExecutable()) {
      helper = true;
      break;
    }
  }
  if (!helper)
    return QStringLiteral("The browser engine's helper program was not found (%1).")
        .arg(helperCandidates().join(QStringLiteral(", ")));

  for (const QString& folder : resourceFolders())
    if (QFileInfo(folder + QStringLiteral("/qtwebengine_resources.pak")).isFile()) return {};
  return QStringLiteral("The browser engine's resources were not found (%1).")
      .arg(resourceFolders().join(QStringLiteral(", ")));
}

}  // namespace korvalis::client
