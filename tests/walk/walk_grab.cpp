// The walk's screenshots: saves the X screen (window manager frames included) as a PNG, or a part of it.
// Usage: walk_grab FILE.png [X Y WIDTH HEIGHT [SCALED_WIDTH]]  (SCALED_WIDTH scales the picture down, keeping its
// proportions).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: walk_grab FILE.png [X Y WIDTH HEIGHT [SCALED_WIDTH]]\n");
    return 1;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 2;
  QPixmap shot = argc == 2 ? screen->grabWindow(0)
                           : screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                                std::atoi(argv[5]));
  if (argc == 7) shot = shot.scaledToWidth(std::atoi(argv[6]), Qt::SmoothTransformation);
  return shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 3;
}
