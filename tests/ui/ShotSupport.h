#pragma once
// What every screenshot program shares: the dark palette the shots are taken in, the saver, and a registry
// of shooting functions so that each window's shots live in a file of their own. A program's main() calls
// runShots(), which shoots everything registered once light and once dark.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kitui/ZNMSheetModal.h"
#include "platform/dispatch/Dispatch.h"

namespace shots {

inline QPalette darkPalette() {
  QPalette p;
  const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), disabled(130, 130, 130);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(60, 60, 64));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Light, QColor(80, 80, 84));
  p.setColor(QPalette::Midlight, QColor(70, 70, 74));
  p.setColor(QPalette::Mid, QColor(90, 90, 94));
  p.setColor(QPalette::Dark, QColor(20, 20, 22));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Highlight, QColor(42, 130, 218));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(90, 160, 240));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  return p;
}

class Shooter {
 public:
  Shooter(QString folder, QString suffix) : folder_(std::move(folder)), suffix_(std::move(suffix)) {}

  // Saves the widget as <name><suffix>.png after the pending events ran.
  bool save(QWidget* widget, const QString& name) {
    QCoreApplication::processEvents();
    QTest::qWait(50);
    const QString path = QDir(folder_).filePath(name + suffix_ + ".png");
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    ok_ = ok_ && ok;
    return ok;
  }
  bool ok() const { return ok_; }
  bool dark() const { return suffix_ == QLatin1String("-dark"); }

 private:
  QString folder_;
  QString suffix_;
  bool ok_ = true;
};

// The sheet on show (the real sheet presenter opens it window-modal), or nullptr.
inline QWidget* openSheet() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<ZNMSheetModalWindow*>(widget) && widget->isVisible()) return widget;
  return nullptr;
}

inline void closeSheets() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* sheet = qobject_cast<ZNMSheetModalWindow*>(widget); sheet && sheet->isVisible()) sheet->reject();
  QTest::qWait(50);
}

// Saves the sheet on show under the name.
inline void shootSheet(Shooter& s, const QString& name) {
  QTest::qWait(100);
  if (QWidget* sheet = openSheet()) {
    (void)QTest::qWaitForWindowExposed(sheet);
    s.save(sheet, name);
  } else {
    std::printf("FAILED no sheet for %s\n", qPrintable(name));
  }
}

using ShotFunction = std::function<void(Shooter&)>;

inline std::vector<std::pair<std::string, ShotFunction>>& registry() {
  static std::vector<std::pair<std::string, ShotFunction>> functions;
  return functions;
}

// Registers a shooting function at static initialisation: `static shots::Registration r("name", fn);`.
struct Registration {
  Registration(std::string name, ShotFunction function) {
    registry().emplace_back(std::move(name), std::move(function));
  }
};

// Shoots every registered function light, then dark, into the folder; returns the exit status.
// `before` runs before each pass (resetting settings, say).
inline int runShots(int argc, char** argv, const std::function<void()>& before = {}) {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  bool ok = true;
  const QPalette light = QApplication::style()->standardPalette();
  for (const auto& [palette, suffix] : {std::pair{light, QStringLiteral("-light")},
                                        std::pair{darkPalette(), QStringLiteral("-dark")}}) {
    QApplication::setPalette(palette);
    if (before) before();
    Shooter shooter(folder, suffix);
    for (const auto& [name, function] : registry()) {
      std::printf("-- %s%s\n", name.c_str(), qPrintable(suffix));
      function(shooter);
    }
    ok = ok && shooter.ok();
  }
  return ok ? 0 : 1;
}

}  // namespace shots
