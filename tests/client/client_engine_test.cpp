// The check that the engine can start, made before Qt would abort instead.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "enginecheck.h"

using korvalis::client::engineStartProblem;

class ClientEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() {
    qunsetenv("QTWEBENGINEPROCESS_PATH");
    qunsetenv("QTWEBENGINE_RESOURCES_PATH");
  }

  void installedEngineIsFound() { QCOMPARE(engineStartProblem(), QString()); }

  void helperWhereQtLooksDecides() {
    QTemporaryDir dir;
    const QString plain = dir.filePath("not-executable");
    QFile f(plain);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const QString executable = dir.filePath("helper");
    QVERIFY(QFile::copy(QStringLiteral("/bin/true"), executable));

    struct Case {
      QString helper;
      bool ok;
    } cases[] = {
        {dir.filePath("missing"), false},
        {plain, false},
        {dir.path(), false},  // a folder is no program
        {executable, true},
    };
    for (const auto& c : cases) {
      qputenv("QTWEBENGINEPROCESS_PATH", QFile::encodeName(c.helper));
      const QString problem = engineStartProblem();
      QVERIFY2(problem.isEmpty() == c.ok, qPrintable(c.helper + ": " + problem));
      if (!c.ok) QVERIFY(problem.contains(c.helper));
    }
  }

  void resourcesFallBackLikeQtDoes() {
    // Qt tries its data folder after a wrong environment setting; so do we.
    QTemporaryDir empty;
    qputenv("QTWEBENGINE_RESOURCES_PATH", QFile::encodeName(empty.path()));
    QCOMPARE(engineStartProblem(), QString());
  }
};

QTEST_GUILESS_MAIN(ClientEngineTest)
#include "client_engine_test.moc"
