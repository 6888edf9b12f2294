// The walk's screenshots: saves the whole X screen (window manager frames included) as a PNG.
// Usage: walk_grab FILE.png [WIDTH]  (WIDTH scales the picture down, keeping its proportions).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_grab FILE.png [WIDTH]\n");
    return 1;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 2;
  QPixmap shot = screen->grabWindow(0);
  if (argc > 2) shot = shot.scaledToWidth(std::atoi(argv[2]), Qt::SmoothTransformation);
  return shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 3;
}
