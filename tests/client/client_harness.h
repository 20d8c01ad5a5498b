// A TMainForm wired to loopback servers and recording seams, for the Qt tests.
#pragma once

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>

#include <memory>
#include <string>
#include <vector>

#include "browserview.h"
#include "loopback_server.h"
#include "main.h"

namespace korvalis::clienttest {

// Set by KORVALIS_CLIENT_TEST_MAIN to a profile that lives for the whole qExec run. Every form
// built by make() uses it, so it must be set before any harness makes a form.
inline QWebEngineProfile* gProfile = nullptr;

// Generous: two cores shared with other builds, and Chromium starting up.
constexpr int kWait = 60000;

// Builds a minimal page whose title is what tests wait on through page()->title(). Title and body
// are pasted in unescaped, so tests pass markup and scripts in body.
inline korvalis::test::Reply html(const std::string& title, const std::string& body = {}) {
  korvalis::test::Reply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = "<!DOCTYPE html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
  return reply;
}

// Each test builds its own. It provides a temporary program folder, two loopback servers, and a
// form whose seams record into the counters below instead of showing dialogs, exiting or opening
// the shell. form is declared after the servers and folder, so it is destroyed before them.
struct ClientHarness {
  QTemporaryDir folder;
  korvalis::test::LoopbackServer game{"127.0.0.1"};
  korvalis::test::LoopbackServer discovery{"127.0.0.1"};  // answers 404 unless scripted
  std::unique_ptr<korvalis::client::TMainForm> form;

  QStringList messages;
  int terminations = 0;
  std::vector<std::string> opened;
  QStringList proposals;
  int closedEvents = 0;

  ClientHarness() {
    // The loading page is copied into the program folder, where the form is given its files.
    QFile::copy(QStringLiteral(KORVALIS_LOADING_HTML), folder.filePath(QStringLiteral("loading.html")));
    game.on("/", html("Game", "<a id='link' href='/next' style='display:block;height:300px'>next</a>"));
  }

  // Replaces any earlier form. The discovery server's host is the only discovery address.
  // chooseSavePath accepts every proposal unchanged, so downloads land where the form proposes.
  korvalis::client::TMainForm& make(std::vector<std::string> arguments) {
    korvalis::client::TClientEnvironment env{gProfile, folder.path(), std::move(arguments),
                                             {discovery.host()}};
    form = std::make_unique<korvalis::client::TMainForm>(std::move(env));
    form->showMessage = [this](const QString& text) { messages << text; };
    form->terminateApplication = [this] { ++terminations; };
    form->shellOpen = [this](const std::string& target) { opened.push_back(target); };
    form->chooseSavePath = [this](const QString& proposed) {
      proposals << proposed;
      return proposed;
    };
    form->onClosed = [this] { ++closedEvents; };
    return *form;
  }

  // Two arguments: the game host and a site host.
  korvalis::client::TMainForm& startWithHosts() {
    auto& f = make({game.host(), "site.example:81"});
    f.showMaximized();
    return f;
  }

  // Null before the browser exists and after a close has destroyed it.
  QWebEnginePage* page() const { return form->browser() ? form->browser()->page() : nullptr; }

  // Counts the requests the game server got for path, for example 2 for "/" after a crash reload.
  std::size_t hits(const std::string& path) const { return game.requestsFor(path).size(); }
};

}  // namespace korvalis::clienttest

// A QApplication set up as the client's, and one profile that outlives every
// page of the test.
#define KORVALIS_CLIENT_TEST_MAIN(TestClass)                                   \
  int main(int argc, char** argv) {                                            \
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                \
    QApplication app(argc, argv);                                              \
    int rc = 0;                                                                \
    {                                                                          \
      QWebEngineProfile profile;                                               \
      korvalis::clienttest::gProfile = &profile;                               \
      TestClass test;                                                          \
      rc = QTest::qExec(&test, argc, argv);                                    \
    }                                                                          \
    return rc;                                                                 \
  }
