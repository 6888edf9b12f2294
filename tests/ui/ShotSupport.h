#pragma once
// What every screenshot program shares: the dark palette the shots are taken in, the saver, and a registry
// of shooting functions so that each window's shots live in a file of their own. A program's main() calls
// runShots(), which shoots everything registered once light and once dark.
//
// The shots wait on what they show (a window exposed, an alert or sheet open, an animation ended), then let
// the events already posted run (settle()) before grabbing: never a fixed time.
#include <QAbstractAnimation>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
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

#include "common/QtTestSupport.h"
#include "kitui/ZNMSheetModal.h"
#include "platform/dispatch/Dispatch.h"

namespace shots {

// Lets the Qt loop and the main queue run what they hold, and what that posts in turn: layouts, polish,
// zero timers, deferred deletes, the blocks handed to the main queue; and brings the windowing system's
// answers in (QGuiApplication::sync() is a round trip: a window's resize or move is known once it returns).
// A grab paints the widget itself, so no paint has to arrive first.
inline void settle() {
  for (int round = 0; round < 2; ++round) {
    QGuiApplication::sync();
    orv::test::qt::drain();
  }
}

// Runs the Qt loop and the main queue until the condition holds (false when it did not within the bound, in
// milliseconds), then settles.
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = static_cast<int>(orv::test::kWaitBound.count())) {
  const bool held = orv::test::qt::waitFor(condition, milliseconds);
  settle();
  return held;
}

// True while an animation below the object runs (a turn, a shake, a frame that grows).
inline bool animating(const QObject* root) {
  for (const QAbstractAnimation* animation : root->findChildren<QAbstractAnimation*>())
    if (animation->state() == QAbstractAnimation::Running) return true;
  return false;
}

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
    settle();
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

// The message box on show (the real alert presenter's), or nullptr.
inline QMessageBox* openAlert() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  return nullptr;
}

// The sheet, or the message box, once one shows and is exposed; nullptr when none showed within the bound.
inline QWidget* waitForSheet() {
  if (!waitFor([] { return openSheet() != nullptr; })) return nullptr;
  QWidget* sheet = openSheet();
  (void)QTest::qWaitForWindowExposed(sheet);
  return sheet;
}
inline QMessageBox* waitForAlert() {
  if (!waitFor([] { return openAlert() != nullptr; })) return nullptr;
  QMessageBox* box = openAlert();
  (void)QTest::qWaitForWindowExposed(box);
  return box;
}

inline void closeSheets() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* sheet = qobject_cast<ZNMSheetModalWindow*>(widget); sheet && sheet->isVisible()) sheet->reject();
  waitFor([] { return openSheet() == nullptr; });
}

// Saves the sheet on show under the name.
inline void shootSheet(Shooter& s, const QString& name) {
  if (QWidget* sheet = waitForSheet()) {
    s.save(sheet, name);
  } else {
    std::printf("FAILED no sheet for %s\n", qPrintable(name));
  }
}

// Opens the menu at the point, saves it under the name and closes it.
inline void shootMenu(Shooter& s, QMenu* menu, const QPoint& at, const QString& name) {
  menu->popup(at);
  (void)QTest::qWaitForWindowExposed(menu);
  s.save(menu, name);
  menu->hide();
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
