// A second process on the X display for the clipboard test: "copy-concealed TEXT" and "copy TEXT" put the
// text on the clipboard through the shell's helpers and keep serving it; "read" prints what another process
// sees on the clipboard: one line per offered type, with the marker values.
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "shell/VTMWindowHelpers.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc >= 3 && (std::strcmp(argv[1], "copy-concealed") == 0 || std::strcmp(argv[1], "copy") == 0)) {
    const QString text = QString::fromLocal8Bit(argv[2]);
    if (std::strcmp(argv[1], "copy") == 0)
      VTMCopyStringToPasteboard(text);
    else
      VTMCopyConcealedStringToPasteboard(text);
    // Said once the event loop has run, so the selection's ownership has reached the X server.
    QTimer::singleShot(0, &application, [] {
      std::printf("copied\n");
      std::fflush(stdout);
    });
    QTimer::singleShot(30000, &application, &QCoreApplication::quit);
    return QApplication::exec();
  }
  if (argc >= 2 && std::strcmp(argv[1], "read") == 0) {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data) return 1;
    for (const QString& format : data->formats()) {
      if (format == QStringLiteral("text/plain"))
        std::printf("text/plain=%s\n", data->text().toUtf8().constData());
      else if (format.startsWith(QStringLiteral("org.nspasteboard")) || format.startsWith(QStringLiteral("x-kde")))
        std::printf("%s=%s\n", qPrintable(format), data->data(format).constData());
      else
        std::printf("%s\n", qPrintable(format));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: shell_clipboard_probe copy-concealed TEXT | copy TEXT | read\n");
  return 2;
}
