// The drop area: files and images dropped through real drag events, pasted from the clipboard or chosen with
// the select button reach the delegate as the delegate can take them; drops of unregistered types and pastes
// without a file or image are refused; the dashed frame keeps its square.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "shell/VTMFileDropView.h"

namespace {

// Records what reached it; answers `answer`.
class FileOnlyDelegate : public VTMFileDropViewDelegate {
 public:
  bool fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) override {
    files.push_back(path);
    sender = &view;
    return answer;
  }
  std::vector<std::string> files;
  VTMFileDropView* sender = nullptr;
  bool answer = true;
};

class ImageDelegate : public FileOnlyDelegate {
 public:
  bool fileDropViewDidReceiveImage(VTMFileDropView& view, const QImage& image) override {
    images.push_back(image);
    sender = &view;
    return answer;
  }
  std::vector<QImage> images;
};

// A drag that enters the frame and is dropped there, as the window system sends it. Returns whether the drop
// was accepted, or nothing when the frame refused the drag as it entered.
std::optional<bool> dragAndDrop(VTMFileDropView& view, const QMimeData& data,
                                Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction) {
  QWidget* frame = view.topView();
  const QPoint centre = frame->rect().center();
  QDragEnterEvent enter(centre, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(frame, &enter);
  if (!enter.isAccepted()) return std::nullopt;
  QDropEvent drop(QPointF(centre), actions, &data, Qt::LeftButton, Qt::NoModifier);
  drop.setDropAction(enter.dropAction());
  QApplication::sendEvent(frame, &drop);
  return drop.isAccepted();
}

class FileDropViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    csv_ = folder_.str() + "/items.csv";
    std::ofstream(csv_) << "title,password\n";
    png_ = folder_.str() + "/code.png";
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString(png_)));
    view_.resize(460, 300);
    view_.registerForDraggedTypes({QStringLiteral("text/uri-list"), QStringLiteral("image/*")});
  }
  void TearDown() override {
    QApplication::clipboard()->clear();
    QNAPresenters::setFileChooserPresenter(nullptr);
  }

  static QMimeData* filesData(const std::vector<std::string>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
    data->setUrls(urls);
    return data;
  }

  orv::test::TempDir folder_;
  std::string csv_;
  std::string png_;
  VTMFileDropView view_;
};

}  // namespace

TEST_F(FileDropViewTest, ADropGoesToTheDelegateAsItCanTakeIt) {
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  struct Case {
    const char* name;
    std::function<QMimeData*()> data;
    bool takesImages;
    std::optional<std::string> expectedFile;  // what reached fileDropViewDidReceiveFile
    QSize expectedImage;                      // what reached fileDropViewDidReceiveImage (empty: nothing)
  };
  const std::vector<Case> cases = {
      {"a file, the first of several", [&] { return filesData({csv_, png_}); }, true, csv_, {}},
      {"an image file for a delegate that takes images", [&] { return filesData({png_}); }, true, std::nullopt,
       QSize(24, 16)},
      {"an image file for a delegate that takes files only", [&] { return filesData({png_}); }, false, png_, {}},
      {"image data", [&] {
         auto* d = new QMimeData;
         d->setImageData(red);
         return d;
       },
       true, std::nullopt, QSize(8, 8)},
      {"no local file: the empty path", [] {
         auto* d = new QMimeData;
         d->setUrls({QUrl(QStringLiteral("https://example.com/items.csv"))});
         return d;
       },
       false, std::string(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageDelegate withImages;
    FileOnlyDelegate filesOnly;
    FileOnlyDelegate& delegate = c.takesImages ? withImages : filesOnly;
    view_.setDelegate(&delegate);
    std::unique_ptr<QMimeData> data(c.data());
    EXPECT_EQ(dragAndDrop(view_, *data), std::optional<bool>(true));
    EXPECT_EQ(delegate.sender, &view_);
    if (c.expectedFile) {
      EXPECT_EQ(delegate.files, std::vector<std::string>{*c.expectedFile});
    } else {
      EXPECT_TRUE(delegate.files.empty());
    }
    if (c.expectedImage.isValid()) {
      ASSERT_EQ(withImages.images.size(), 1u);
      EXPECT_EQ(withImages.images[0].size(), c.expectedImage);
    } else {
      EXPECT_TRUE(withImages.images.empty());
    }
  }
}

TEST_F(FileDropViewTest, TheDelegatesAnswerIsTheDropsResultAndUnregisteredDragsAreRefused) {
  FileOnlyDelegate delegate;
  view_.setDelegate(&delegate);
  std::unique_ptr<QMimeData> files(filesData({csv_}));

  delegate.answer = false;
  EXPECT_EQ(dragAndDrop(view_, *files), std::optional<bool>(false));
  EXPECT_EQ(delegate.files.size(), 1u);

  // Plain text is not a registered type; a drag that allows neither copy nor link is refused too.
  delegate.answer = true;
  QMimeData text;
  text.setText(QString::fromStdString(csv_));
  EXPECT_EQ(dragAndDrop(view_, text), std::nullopt);
  EXPECT_EQ(dragAndDrop(view_, *files, Qt::MoveAction), std::nullopt);
  // Offered as a link where the source allows no copy.
  EXPECT_EQ(dragAndDrop(view_, *files, Qt::LinkAction), std::optional<bool>(true));

  // Without registered types nothing is taken.
  view_.unregisterDraggedTypes();
  EXPECT_EQ(dragAndDrop(view_, *files), std::nullopt);
  EXPECT_EQ(delegate.files.size(), 2u);
}

TEST_F(FileDropViewTest, PasteHandsOverAnImageAndAFileIndependently) {
  ImageDelegate withImages;
  FileOnlyDelegate filesOnly;
  QImage green(5, 7, QImage::Format_RGB32);
  green.fill(Qt::green);

  // A copied image, with the view as sender; typed Ctrl+V while the view has the focus.
  view_.setDelegate(&withImages);
  view_.show();
  view_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view_));
  QApplication::clipboard()->setImage(green);
  view_.setFocus();
  QTest::keySequence(&view_, QKeySequence::Paste);
  ASSERT_EQ(withImages.images.size(), 1u);
  EXPECT_EQ(withImages.images[0].size(), QSize(5, 7));
  EXPECT_EQ(withImages.sender, &view_);
  EXPECT_TRUE(withImages.files.empty());

  // A copied file (as a file manager copies it): its path.
  QApplication::clipboard()->setMimeData(filesData({png_, csv_}));
  view_.paste();
  EXPECT_EQ(withImages.files, std::vector<std::string>{png_});
  EXPECT_EQ(withImages.images.size(), 1u);

  // Image and file together: each goes to its own method.
  auto* both = filesData({csv_});
  both->setImageData(green);
  QApplication::clipboard()->setMimeData(both);
  view_.paste();
  EXPECT_EQ(withImages.images.size(), 2u);
  EXPECT_EQ(withImages.files.size(), 2u);

  // A delegate without the image method gets only files; text calls nothing.
  view_.setDelegate(&filesOnly);
  QApplication::clipboard()->setImage(green);
  view_.paste();
  QApplication::clipboard()->setText(QString::fromStdString(csv_));
  view_.paste();
  EXPECT_TRUE(filesOnly.files.empty());
}

TEST_F(FileDropViewTest, TheSelectButtonOpensTheChooserAndHandsOverTheChosenFile) {
  auto chooser = std::make_shared<QNAScriptedFileChooserPresenter>();
  QNAPresenters::setFileChooserPresenter(chooser);
  FileOnlyDelegate delegate;
  view_.setDelegate(&delegate);
  view_.setOpenPanelConfigureBlock([](QNAFileChooserOptions& options) {
    options.nameFilters = {QStringLiteral("Files (*.csv)")};
  });
  ASSERT_TRUE(view_.showSelectButton());
  view_.show();

  QTest::mouseClick(view_.selectButton(), Qt::LeftButton);
  ASSERT_EQ(chooser->asked().size(), 1u);
  EXPECT_EQ(chooser->asked()[0].mode, QNAFileChooserOptions::Mode::OpenFile);
  EXPECT_EQ(chooser->asked()[0].nameFilters, QStringList{QStringLiteral("Files (*.csv)")});
  chooser->answer(csv_);
  EXPECT_EQ(delegate.files, std::vector<std::string>{csv_});

  // Cancelled: nothing.
  QTest::mouseClick(view_.selectButton(), Qt::LeftButton);
  chooser->answer(std::nullopt);
  EXPECT_EQ(delegate.files.size(), 1u);

  view_.setShowSelectButton(false);
  EXPECT_FALSE(view_.showSelectButton());
  EXPECT_TRUE(view_.selectButton()->isHidden());
}

TEST_F(FileDropViewTest, TheDashedFrameStaysASquareCentredAboveTheBottom) {
  struct Case {
    QSize size;
    QRectF frame;
  };
  const std::vector<Case> cases = {
      {{460, 300}, {110, 30, 240, 240}},  // wider than tall: centred
      {{200, 400}, {30, 230, 140, 140}},  // taller than wide: 30 above the bottom
      {{300, 300}, {30, 30, 240, 240}},
  };
  VTMFileDropTopView frame;
  for (const auto& c : cases) {
    frame.resize(c.size);
    EXPECT_EQ(frame.frameRect(), c.frame) << c.size.width() << "x" << c.size.height();
  }
}
