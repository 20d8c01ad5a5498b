// The real Korvalis program, run as a process from a folder of its own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <set>

#include "loopback_server.h"

using korvalis::test::LoopbackServer;
using korvalis::test::Reply;

namespace {

constexpr int kWait = 90000;

// The copy's own name keeps it out of reach of updater runs elsewhere on the
// machine, which end every process named Korvalis.
const QString kExe = QStringLiteral("korvalis-under-test");

// A program folder holding a copy of the client and its loading page.
bool makeProgramFolder(const QString& folder) {
  const QString exe = folder + u'/' + kExe;
  return QFile::copy(QStringLiteral(KORVALIS_CLIENT_EXE), exe) &&
         QFile::setPermissions(exe, QFile::permissions(exe) | QFile::ExeOwner) &&
         QFile::copy(QStringLiteral(KORVALIS_LOADING_HTML), folder + QStringLiteral("/loading.html"));
}

std::set<qint64> descendants(qint64 root) {
  std::set<qint64> found{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool isPid = false;
      const qint64 pid = entry.toLongLong(&isPid);
      if (!isPid || found.count(pid)) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (fields.size() > 1 && found.count(fields[1].toLongLong())) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  found.erase(root);
  return found;
}

void stopTree(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  const auto children = descendants(process.processId());
  process.kill();
  process.waitForFinished(kWait);
  for (qint64 pid : children) ::kill(pid_t(pid), SIGKILL);
}

}  // namespace

class ClientProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void engineChildSwitchEndsAtOnce_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("renderer") << QStringList{"--type=renderer"};
    QTest::newRow("gpu") << QStringList{"--type=gpu-process", "--no-sandbox"};
    QTest::newRow("after hosts") << QStringList{"127.0.0.1:1", "site", "--type=utility"};
  }
  void engineChildSwitchEndsAtOnce() {
    QFETCH(QStringList, arguments);
    QTemporaryDir folder;
    QVERIFY(makeProgramFolder(folder.path()));
    QProcess client;
    client.setWorkingDirectory(folder.path());
    client.start(folder.filePath(kExe), arguments);
    QVERIFY(client.waitForFinished(kWait));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    // Nothing started: no engine log, no cache.
    QVERIFY(!QFileInfo::exists(folder.filePath("debug.log")));
    QVERIFY(!QFileInfo::exists(folder.filePath("cache")));
  }

  void hostsNeverReachTheEngineAndFilesStayBesideTheProgram() {
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    QVERIFY(makeProgramFolder(folder.path()));

    // If the switch reached Chromium, it would run this instead of a renderer.
    const QString marker = elsewhere.filePath("injected");
    const QString script = elsewhere.filePath("prefix.sh");
    {
      QFile f(script);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QStringLiteral("#!/bin/sh\ntouch '%1'\nexec \"$@\"\n").arg(marker).toUtf8());
    }
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    LoopbackServer game("127.0.0.1");
    Reply page;
    page.body = "<html><head><title>Game</title></head><body><img src='/pixel.png'></body></html>";
    game.on("/", page);
    Reply pixel;
    pixel.headers = {{"Content-Type", "image/png"}};
    game.on("/pixel.png", pixel);

    QProcess client;
    client.setWorkingDirectory(elsewhere.path());
    client.start(folder.filePath(kExe),
                 {QString::fromStdString(game.host()), "--renderer-cmd-prefix=" + script});
    QVERIFY(client.waitForStarted(kWait));
    // The page's own sub-resource: a renderer is up and parsed the game page.
    QTRY_VERIFY_WITH_TIMEOUT(!game.requestsFor("/pixel.png").empty() || client.state() == QProcess::NotRunning,
                             kWait);
    const bool running = client.state() == QProcess::Running;
    const QString engineLog = folder.filePath("debug.log");
    stopTree(client);
    QVERIFY2(running, client.readAllStandardError().constData());

    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(game.requestsFor("/").size(), std::size_t(1));
    // Cache and log beside the executable, not in the current directory.
    QVERIFY(QFileInfo(folder.filePath("cache")).isDir());
    QVERIFY(QFileInfo::exists(engineLog));
    QVERIFY(!QFileInfo::exists(elsewhere.filePath("cache")));
    QVERIFY(!QFileInfo::exists(elsewhere.filePath("debug.log")));
  }
};

QTEST_GUILESS_MAIN(ClientProgramTest)
#include "client_program_test.moc"
