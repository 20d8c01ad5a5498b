// The engine settings the client runs with.
#pragma once

#include <QString>

class QObject;
class QWebEngineProfile;

namespace korvalis::client {

// Sends this process's stderr, and so the engine's log and that of every
// engine child process, to `logFile` (appending). Returns false and leaves
// stderr alone when the file cannot be opened.
bool redirectEngineLog(const QString& logFile);

// Keeps Qt's own chatter out of the engine log: warnings and below dropped.
void limitQtLogToErrors();

// The client's persistent profile: cache and storage in `cacheFolder`, no PDF
// viewer, plug-ins on.
QWebEngineProfile* createGameProfile(const QString& cacheFolder, QObject* parent = nullptr);

}  // namespace korvalis::client
