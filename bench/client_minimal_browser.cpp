// The reference for the client's start-up benchmark: a Qt WebEngine window
// that loads one address and does nothing else.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const QUrl url(QString::fromLocal8Bit(argv[1]));
  int appArgc = 1;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(appArgc, argv);
  QWebEngineView view;
  view.resize(1008, 710);
  view.showMaximized();
  view.load(url);
  return app.exec();
}
