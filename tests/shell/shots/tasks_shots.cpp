// Screenshots of the common tasks' windows: the attachment preview (an image, a text, a PDF handed to the
// viewer, a file without preview), the update alerts, the import result with its details, and the
// browser-extension sheets.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/ShellDoubles.h"
#include "shell/AppDelegate.h"
#include "shell/tasks/VTMPreviewWindow.h"
#include "ui/ShotSupport.h"

namespace {

using shots::openAlert;

// Runs `show`, waits for its alert, saves it and presses its first button.
void shootAlert(shots::Shooter& s, const std::function<void()>& show, const QString& name) {
  show();
  QMessageBox* box = shots::waitForAlert();
  if (!box) {
    std::printf("FAILED no alert for %s\n", qPrintable(name));
    return;
  }
  s.save(box, name);
  box->buttons().first()->click();
  shots::waitFor([] { return openAlert() == nullptr; });
}

// The sheet shown last on the window.
ZNMSheetModalWindow* openSheet() {
  ZNMSheetModalWindow* found = nullptr;
  for (QWidget* widget : QApplication::allWidgets())
    if (auto* window = qobject_cast<ZNMSheetModalWindow*>(widget); window && window->isVisible()) found = window;
  return found;
}

void shootSheet(shots::Shooter& s, const std::function<void()>& show, const QString& name) {
  show();
  if (!shots::waitFor([] { return openSheet() != nullptr; })) {
    std::printf("FAILED no sheet for %s\n", qPrintable(name));
    return;
  }
  ZNMSheetModalWindow* sheet = openSheet();
  (void)QTest::qWaitForWindowExposed(sheet);
  s.save(sheet, name);
  sheet->reject();
  shots::waitFor([] { return openSheet() == nullptr; });
}

// A scanned card, drawn.
QImage sampleImage() {
  QImage image(520, 330, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, 520, 330);
  gradient.setColorAt(0, QColor(0x2d6cdf));
  gradient.setColorAt(1, QColor(0x7b3fe4));
  painter.fillRect(image.rect(), gradient);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0xf2c94c));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(40, 110, 70, 52), 8, 8);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPointSize(22);
  painter.setFont(font);
  painter.drawText(QPointF(40, 230), QStringLiteral("4929 1234 5678 9012"));
  font.setPointSize(12);
  painter.setFont(font);
  painter.drawText(QPointF(40, 280), QStringLiteral("J. APPLESEED      12/29"));
  return image;
}

void shootTasks(shots::Shooter& s) {
  QTemporaryDir folder;
  const QString dir = folder.path();

  // The preview, per kind of file.
  VTMPreviewWindow preview([](const std::string&) {});
  const QString imagePath = dir + QStringLiteral("/card-scan.png");
  sampleImage().save(imagePath);
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(dir + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return file.fileName().toStdString();
  };
  const struct {
    std::string path;
    const char* name;
  } previews[] = {
      {imagePath.toStdString(), "tasks-preview-image"},
      {write(QStringLiteral("router.txt"),
             "Router admin page: https://192.168.1.1:8443\nFirmware 4.2.1\n\nRecovery codes:\n  7f3k-9q2m\n  "
             "x8r1-0pd4\n"),
       "tasks-preview-text"},
      {write(QStringLiteral("lease.pdf"), "%PDF-1.4\n%%EOF\n"), "tasks-preview-pdf"},
      {write(QStringLiteral("keys.bin"), QByteArray("\x00\x01\x02\xff binary", 11)), "tasks-preview-none"},
  };
  for (const auto& p : previews) {
    preview.showItem(p.path);
    preview.show();
    (void)QTest::qWaitForWindowExposed(&preview);
    s.save(&preview, QString::fromLatin1(p.name));
  }
  preview.close();

  // A delegate on stand-ins with the real alert and sheet presenters.
  auto log = std::make_shared<ShellCallLog>();
  ShellDoubles services(log);
  services.process->manualClock_ = true;
  services.updater->currentVersion_ = "1.4.0";
  AppDelegate delegate(services);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Orvalo"));
  window.resize(760, 520);
  window.show();
  (void)QTest::qWaitForWindowExposed(&window);

  services.updater->feedBody_ =
      R"({"version": "1.5.0", "displayVersion": "1.5", "releaseNotes": "Faster search in large vaults.\nThe one-time-code panel follows the pointer."})";
  shootAlert(s, [&] { delegate.checkForUpdates(); }, QStringLiteral("tasks-alert-update"));
  services.updater->feedBody_ = R"({"version": "1.4.0"})";
  shootAlert(s, [&] { delegate.checkForUpdates(); }, QStringLiteral("tasks-alert-up-to-date"));
  services.updater->feedBody_ = "<html>";
  shootAlert(s, [&] { delegate.checkForUpdates(); }, QStringLiteral("tasks-alert-update-error"));

  // The import result with details, then the details.
  ShellDataManager::ImportResult result{"12 items imported. Skipped 2 items that already exists.",
                                        "Skipped \"Router\": unknown kind \"router\"\nSkipped \"Wi-Fi\": no title\n"};
  delegate.showImportResult(result, &window);
  if (QMessageBox* box = shots::waitForAlert()) {
    s.save(box, QStringLiteral("tasks-alert-import-result"));
    for (QAbstractButton* button : box->buttons())
      if (button->text() == QStringLiteral("Details")) button->click();
  }
  shots::waitFor([] { return openSheet() != nullptr; });
  if (ZNMSheetModalWindow* details = openSheet()) {
    (void)QTest::qWaitForWindowExposed(details);
    s.save(details, QStringLiteral("tasks-sheet-import-details"));
    details->reject();
  }

  // The import chooser and the browser sheets.
  shootSheet(s, [&] { delegate.importFromOVDECWithWindow(&window); }, QStringLiteral("tasks-sheet-import-chooser"));
  services.workspace->safariVersion_ = "17.1";
  shootSheet(s, [&] { delegate.installSafariExtensionWithWindow(&window); }, QStringLiteral("tasks-sheet-safari"));
  services.workspace->safariVersion_.reset();
  shootSheet(s, [&] { delegate.installSafariExtensionWithWindow(&window); },
             QStringLiteral("tasks-sheet-safari-upgrade"));
  shootAlert(s, [&] { delegate.installFirefoxExtensionWithWindow(&window); },
             QStringLiteral("tasks-alert-firefox-missing"));
}

static shots::Registration registration("tasks", shootTasks);

}  // namespace
