// The baseline: a Qt Widgets program that shows one window and says so.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("window"));
  window.resize(1280, 800);
  window.show();
  std::printf("window shown\n");
  std::fflush(stdout);
  return app.exec();
}
