// The file selection sheet: a dropped or chosen file closes it and reaches the handler with the check box's
// state; "Cancel" and Escape close it without a file; the handler runs once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/VTMFileSelectModal.h"

#include "shell/ShellUiSupport.h"

namespace {

using shell_ui_test::dropFile;

// One call of the completion handler; `path` is empty when the sheet closed without a file.
struct Answer {
  std::optional<std::string> path;
  bool checked = false;
};


// Each test builds a sheet with `importSheet`, drives it through its widgets or the scripted
// chooser, then reads `answers_`, where the handler appends one entry per call. The number of
// entries therefore shows how often the handler ran.
class FileSelectModalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sheets_ = std::make_shared<QNAScriptedSheetPresenter>();
    chooser_ = std::make_shared<QNAScriptedFileChooserPresenter>();
    // The presenters are set through static functions and so outlast a single test; they are in
    // place before a sheet is made, and `TearDown` takes them out again.
    QNAPresenters::setSheetPresenter(sheets_);
    QNAPresenters::setFileChooserPresenter(chooser_);
    exportFile_ = folder_.str() + "/vault.orvaloexport";
    std::ofstream(exportFile_) << "{}";
    imageFile_ = folder_.str() + "/picture.png";
    // A real, readable picture, so that its arrival as a path is down to the sheet and not to a
    // file that fails to load.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(QString::fromStdString(imageFile_)));
    window_.resize(700, 500);
    window_.show();
  }
  void TearDown() override {
    QNAPresenters::setSheetPresenter(nullptr);
    QNAPresenters::setFileChooserPresenter(nullptr);
    // Handles events still queued while `window_` and the other members exist.
    QApplication::processEvents();
  }

  // The import sheet as the application makes it.
  std::unique_ptr<VTMFileSelectModal> importSheet(bool skipExisting) {
    // The handler captures `this` and writes to `answers_`, so the returned modal must not outlive
    // the fixture; the tests hold it in a local variable, which is destroyed first.
    auto modal = std::make_unique<VTMFileSelectModal>(
        QStringList{QStringLiteral("orvaloexport")}, QStringLiteral("Import"),
        QStringLiteral("Import from an Orvalo Export Format file"), [this](const std::optional<std::string>& path, bool checked) {
          answers_.push_back({path, checked});
        });
    QCheckBox* box = modal->addCheckBoxButton();
    box->setText(QStringLiteral("Skip existing items"));
    box->setChecked(skipExisting);
    modal->showInWindow(&window_);
    return modal;
  }

  // A sheet without a window counts as not visible, so this can be asked before showing and after
  // closing.
  bool sheetVisible(const VTMFileSelectModal& modal) const {
    return modal.modal()->window() && modal.modal()->window()->isVisible();
  }

  orv::test::TempDir folder_;
  std::string exportFile_;
  std::string imageFile_;
  QWidget window_;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets_;
  std::shared_ptr<QNAScriptedFileChooserPresenter> chooser_;
  std::vector<Answer> answers_;
};

}  // namespace

TEST_F(FileSelectModalTest, ADroppedFileClosesTheSheetWithTheCheckBoxState) {
  // An image file too: this sheet takes no images, so it gets the path.
  for (const bool skip : {true, false}) {
    for (const std::string* file : {&exportFile_, &imageFile_}) {
      // All four passes share one fixture, so the previous pass's answer has to go before the
      // count of 1 below means anything.
      answers_.clear();
      auto modal = importSheet(skip);
      ASSERT_EQ(sheets_->last(), modal->modal());
      EXPECT_EQ(modal->modal()->title(), QStringLiteral("Import"));
      EXPECT_EQ(modal->modal()->contentView(), modal->fileDropView());
      ASSERT_TRUE(sheetVisible(*modal));
      EXPECT_TRUE(dropFile(modal->fileDropView(), *file));
      EXPECT_FALSE(sheetVisible(*modal));
      ASSERT_EQ(answers_.size(), 1u);
      EXPECT_EQ(answers_[0].path, std::optional<std::string>(*file));
      // Running with both true and false rules out a fixed value being passed on.
      EXPECT_EQ(answers_[0].checked, skip);
    }
  }
}

TEST_F(FileSelectModalTest, CancelAndEscapeCloseWithoutAFile) {
  for (const bool escape : {false, true}) {
    answers_.clear();
    // The box starts checked, so the false expected below cannot come from the box itself: closing
    // without a file reports false whatever its state.
    auto modal = importSheet(true);
    ASSERT_TRUE(sheetVisible(*modal));
    QPushButton* cancel = modal->modal()->buttonAtIndex(0);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    if (escape)
      QTest::keyClick(modal->modal()->window(), Qt::Key_Escape);
    else
      QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(sheetVisible(*modal));
    ASSERT_EQ(answers_.size(), 1u) << escape;
    EXPECT_EQ(answers_[0].path, std::nullopt);
    EXPECT_FALSE(answers_[0].checked);
    // Nothing further reaches the handler.
    modal->fileDropViewDidReceiveFile(*modal->fileDropView(), exportFile_);
    // The direct delegate call goes round the closed sheet, yet the count stays at 1: a late file
    // cannot produce a second answer.
    EXPECT_EQ(answers_.size(), 1u);
  }
}

TEST_F(FileSelectModalTest, TheSelectButtonOffersOnlyTheFileTypes) {
  auto modal = importSheet(false);
  QTest::mouseClick(modal->fileDropView()->selectButton(), Qt::LeftButton);
  ASSERT_EQ(chooser_->asked().size(), 1u);
  // The extension given to the constructor, `orvaloexport`, comes out as the pattern
  // `*.orvaloexport`.
  EXPECT_EQ(chooser_->asked()[0].nameFilters, QStringList{QStringLiteral("Files (*.orvaloexport)")});
  // Cancelling the chooser leaves the sheet up.
  chooser_->answer(std::nullopt);
  EXPECT_TRUE(sheetVisible(*modal));
  EXPECT_TRUE(answers_.empty());

  // A second click after the cancelled chooser shows that the button still works and the handler
  // has not been used up.
  QTest::mouseClick(modal->fileDropView()->selectButton(), Qt::LeftButton);
  chooser_->answer(exportFile_);
  EXPECT_FALSE(sheetVisible(*modal));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].path, std::optional<std::string>(exportFile_));
}
