// The preview of a decrypted attachment: what it shows per kind of file, and that the decrypted copy is
// gone when the preview closes, when it shows another file, and at the next start after a crash.
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>

#include <filesystem>
#include <fstream>

#include "shell/ShellFixture.h"
#include "shell/tasks/VTMPreviewWindow.h"

namespace fs = std::filesystem;

// Drives the attachment preview through AppDelegate with real files in a scratch folder, and
// checks both what is displayed and what is left on disk. SetUp points the data manager at that
// folder and builds the delegate on the fixture's services. Each test then puts a file there,
// passes its path to setPreviewPanelItemPath and inspects the window returned by panel(). Closing
// that window, showing a different path or launching again must delete the copy, so a path can't
// be reused without writing the file anew.
class PreviewTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    folder = fs::path(std::getenv("HOME")) / "decrypted";
    fs::create_directories(folder);
    services.dataManager->attachmentFolder_ = folder.string();
    delegate = std::make_unique<AppDelegate>(services);
    source.resize(300, 200);
    source.show();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  VTMPreviewWindow* panel() { return qobject_cast<VTMPreviewWindow*>(delegate->previewPanel()); }

  fs::path folder;
  QWidget source;
};

TEST_F(PreviewTest, ImageIsShownAndItsCopyIsDeletedWhenThePreviewCloses) {
  const std::string path = (folder / "scan.png").string();
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(QString::fromStdString(path)));

  delegate->setPreviewPanelItemPath(path, &source);
  ASSERT_NE(panel(), nullptr);
  EXPECT_TRUE(panel()->isVisible());
  EXPECT_EQ(panel()->kind(), VTMPreviewWindow::Kind::Image);
  EXPECT_EQ(panel()->windowTitle(), QStringLiteral("scan.png"));
  // The pixmap keeps the 40 by 30 size of the saved image, so a small picture is not scaled up.
  EXPECT_EQ(panel()->findChild<QLabel*>(QStringLiteral("previewImageView"))->pixmap().size(), QSize(40, 30));
  // The source rectangle is in screen coordinates: the widget's top left corner mapped to global,
  // with its own size.
  EXPECT_EQ(delegate->previewSourceViewRect(), QRect(source.mapToGlobal(QPoint(0, 0)), source.size()));
  EXPECT_TRUE(fs::exists(path));

  panel()->close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(delegate->previewPanelItemPath());
  // The window object outlives close(), so panel() can still be queried and reports Empty.
  EXPECT_EQ(panel()->kind(), VTMPreviewWindow::Kind::Empty);
}

TEST_F(PreviewTest, EachKindOfFileIsShownOrHandedOnAndRemovedAfterwards) {
  // The bytes matter as well as the names: backup.bin starts with a NUL, so it needs an explicit
  // length, and latin1.txt holds a lone 0xE9, which is not valid UTF-8 and gets no preview despite
  // its .txt name.
  const struct {
    const char* name;
    std::string bytes;
    VTMPreviewWindow::Kind kind;
    bool handedToViewer;
  } cases[] = {
      {"notes.txt", "Router admin\nport 8443\n", VTMPreviewWindow::Kind::Text, false},
      {"manual.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
       VTMPreviewWindow::Kind::HandedToViewer, true},
      {"backup.bin", std::string("\x00\x01\x02\xff\xfe binary", 13), VTMPreviewWindow::Kind::NoPreview, false},
      {"latin1.txt", "caf\xe9\n", VTMPreviewWindow::Kind::NoPreview, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an openURL entry from an earlier case would still be in the log.
    log->clear();
    const std::string path = write(c.name, c.bytes);
    delegate->setPreviewPanelItemPath(path, nullptr);
    EXPECT_EQ(panel()->kind(), c.kind);
    // Comparing with the flag also proves that the other kinds are not passed to the external
    // viewer.
    EXPECT_EQ(log->contains("workspace.openURL file://" + path), c.handedToViewer);
    if (c.kind == VTMPreviewWindow::Kind::Text) {
      EXPECT_EQ(panel()->findChild<QPlainTextEdit*>(QStringLiteral("previewTextView"))->toPlainText(),
                QString::fromStdString(c.bytes));
    }
    if (c.kind == VTMPreviewWindow::Kind::NoPreview) {
      EXPECT_TRUE(panel()->findChild<QLabel*>(QStringLiteral("previewMessageLabel"))->text().contains(c.name));
    }
    panel()->close();
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(PreviewTest, ShowingAnotherFileRemovesTheFirstCopy) {
  const std::string first = write("a.txt", "first");
  const std::string second = write("b.txt", "second");
  delegate->setPreviewPanelItemPath(first, nullptr);
  delegate->setPreviewPanelItemPath(second, nullptr);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  // The same file again keeps it.
  delegate->setPreviewPanelItemPath(second, nullptr);
  EXPECT_TRUE(fs::exists(second));
  panel()->close();
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(PreviewTest, CopiesLeftByACrashAreRemovedAtTheNextStart) {
  // The process died with a preview open: its copy (and any other) is still there.
  delegate->setPreviewPanelItemPath(write("left.txt", "decrypted"), nullptr);
  // A copy in a subfolder that was never previewed shows that the cleanup covers more than the
  // last open file.
  fs::create_directories(folder / "4F2A");
  std::ofstream(folder / "4F2A" / "id.jpg") << "decrypted";
  // Destroying the delegate without closing the panel stands in for the crash; the copy must
  // survive this, or the check after the restart would prove nothing.
  delegate.reset();
  ASSERT_TRUE(fs::exists(folder / "left.txt"));

  delegate = std::make_unique<AppDelegate>(services);
  delegate->applicationWillFinishLaunching();
  EXPECT_FALSE(fs::exists(folder));
}
