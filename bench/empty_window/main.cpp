// The anchor of the start-up benchmark: the smallest Qt Widgets program that shows a window of the unlock
// view's size and title, and waits.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Orvalo"));
  window.resize(440, 440);
  window.show();
  return QApplication::exec();
}
