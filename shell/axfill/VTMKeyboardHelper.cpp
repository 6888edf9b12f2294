/*
 * Sends text to the focused window as one stroke per composed character or as one clipboard paste;
 * canType() picks between them. Typing checks the focus again before each character, a paste once
 * before it touches the clipboard. A paste saves the clipboard, replaces it, presses the shortcut
 * and leaves a polling timer to put the saved contents back. Three fields tie this together:
 * saved_ is set while a restore is owed, pasted_ tells whether the paste is still there, and
 * restoreGeneration_ lets only the newest timer act.
 */
#include "shell/axfill/VTMKeyboardHelper.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <chrono>

#include "kit/QNLogger.h"
#include "shell/VTMWindowHelpers.h"

namespace {
constexpr const char* kModule = "VTMKeyboardHelper";
constexpr const char* kTransientType = "org.nspasteboard.TransientType";

// The text's composed characters, each as its code points.
std::vector<std::u32string> composedCharacters(const QString& text) {
  std::vector<std::u32string> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  // Each step ends one character: "a", then "e" with U+0301, gives the ranges 0 to 1 and 1 to 3,
  // so two entries of one and two code points.
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    out.push_back(text.mid(start, end - start).toStdU32String());
    start = end;
  }
  return out;
}

// The clipboard contents the paste puts there: the text and the markers; it notes when another program
// reads it.
class PasteMimeData : public QMimeData {
 public:
  bool read = false;

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    // Only a request for a text format counts as the read. The base method is const, hence the
    // cast to set the flag.
    if (mimeType.startsWith(QLatin1String("text/"))) const_cast<PasteMimeData*>(this)->read = true;
    return QMimeData::retrieveData(mimeType, type);
  }
};
}  // namespace

VTMKeyboardHelper& VTMKeyboardHelper::sharedInstance() {
  static VTMKeyboardHelper* helper = new VTMKeyboardHelper(orv::KeySynthesizer::openDisplay());
  return *helper;
}

VTMKeyboardHelper::VTMKeyboardHelper(std::unique_ptr<orv::KeySynthesizer> keyboard) : keyboard_(std::move(keyboard)) {}

VTMKeyboardHelper::~VTMKeyboardHelper() = default;

std::uint64_t VTMKeyboardHelper::focusedWindow() { return keyboard_ ? keyboard_->focusedWindow() : 0; }

bool VTMKeyboardHelper::focusStays(std::uint64_t targetWindow) {
  if (!keyboard_) return false;
  // 0 means no fixed target. A true answer also proves that keyboard_ is set, which typeReturn()
  // and pasteString() rely on.
  if (targetWindow == 0) return true;
  if (keyboard_->focusedWindow() == targetWindow) return true;
  QN_log(kModule, "The focus moved to another window: nothing more is typed");
  return false;
}

bool VTMKeyboardHelper::canType(const std::string& text) const {
  if (!keyboard_) return false;
  for (const std::u32string& character : composedCharacters(QString::fromStdString(text))) {
    // A letter with a combining mark is pasted whole rather than typed in parts.
    if (character.size() != 1 || !keyboard_->strokeFor(character[0])) return false;
  }
  return true;
}

bool VTMKeyboardHelper::typeOrPasteString(const std::string& text, std::uint64_t targetWindow) {
  if (canType(text)) return typeString(text, targetWindow);
  return pasteString(text, targetWindow);
}

bool VTMKeyboardHelper::typeString(const std::string& text, std::uint64_t targetWindow) {
  if (!keyboard_) return false;
  for (const std::u32string& character : composedCharacters(QString::fromStdString(text))) {
    // A focus change midway leaves the earlier characters typed, so false can mean a partly typed
    // text.
    if (!focusStays(targetWindow)) return false;
    auto stroke = keyboard_->strokeFor(character[0]);
    if (!stroke) {
      QN_log(kModule, "Unknown char: U+%04X", static_cast<unsigned>(character[0]));
      continue;
    }
    keyboard_->press(*stroke);
    keyboard_->flush();
  }
  return true;
}

bool VTMKeyboardHelper::typeReturn(std::uint64_t targetWindow) {
  if (!focusStays(targetWindow)) return false;
  keyboard_->pressReturn();
  keyboard_->flush();
  return true;
}

bool VTMKeyboardHelper::pasteString(const std::optional<std::string>& text, std::uint64_t targetWindow) {
  if (!text) return true;
  if (!focusStays(targetWindow)) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // The user's contents, kept from before the first of overlapping pastes.
  if (!saved_) {
    // During a second paste the clipboard still holds the first one, and a new copy would keep
    // that text as the user's.
    saved_ = std::make_unique<QMimeData>();
    if (const QMimeData* current = clipboard->mimeData()) {
      for (const QString& format : current->formats()) {
        const QByteArray data = current->data(format);
        if (!data.isNull()) saved_->setData(format, data);
      }
    }
  }
  auto* paste = new PasteMimeData;
  paste->setText(QString::fromStdString(*text));
  paste->setData(QString::fromLatin1(kTransientType), QByteArrayLiteral("true"));
  paste->setData(QString::fromLatin1(kVTMConcealedType), QByteArrayLiteral("true"));
  paste->setData(QString::fromLatin1(kVTMPasswordManagerHint), QByteArrayLiteral("secret"));
  clipboard->setMimeData(paste);
  // The clipboard owns the object now. The QPointer turns null once it is deleted, which ends the
  // wait in scheduleRestore().
  pasted_ = paste;
  const bool pressed = keyboard_->pressPasteShortcut();
  keyboard_->flush();
  if (!pressed) QN_log(kModule, "The layout has no key for the paste shortcut");
  // Scheduled even when no key was pressed, or the pasted text would stay on the clipboard.
  scheduleRestore();
  return pressed;
}

void VTMKeyboardHelper::scheduleRestore() {
  // After two quick pastes the first timer holds 1 and the counter is 2, so that timer removes
  // itself and cannot cut the second paste short.
  const std::uint64_t generation = ++restoreGeneration_;
  const auto started = std::chrono::steady_clock::now();
  auto readAt = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto* timer = new QTimer(this);
  timer->setInterval(kRestorePollMs);
  connect(timer, &QTimer::timeout, this, [this, timer, generation, started, readAt] {
    if (generation != restoreGeneration_ || !saved_) {
      timer->deleteLater();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    auto* paste = static_cast<PasteMimeData*>(pasted_.data());
    // Only the first sighting is stamped, so later reads do not delay the restore: seen at 100 ms,
    // it is due near 300 ms.
    if (paste && paste->read && !*readAt) *readAt = now;
    // The other program may read the paste late on a busy desktop: the restore waits for the read.
    const bool due = !paste || (*readAt && now - **readAt >= std::chrono::milliseconds(kRestoreDelayMs)) ||
                     now - started >= std::chrono::milliseconds(kRestoreTimeoutMs);
    if (!due) return;
    timer->deleteLater();
    restoreClipboard();
  });
  timer->start();
}

void VTMKeyboardHelper::restoreClipboard() {
  if (!saved_) return;
  // Retires a timer still running when this is called directly.
  ++restoreGeneration_;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Something copied since the paste is the user's newer choice: it stays.
  if (!pasted_ || clipboard->mimeData() != pasted_.data()) {
    saved_.reset();
    pasted_ = nullptr;
    return;
  }
  if (saved_->formats().isEmpty()) {
    clipboard->clear();
    saved_.reset();
  } else {
    // The clipboard takes ownership, and the release leaves saved_ null, so no restore is pending
    // any more.
    clipboard->setMimeData(saved_.release());
  }
  pasted_ = nullptr;
}
