// Screenshots of every kit view, sheet and overlay, light and dark, saved as PNGs to the folder given as the
// only argument. Run on a virtual X display with the xcb platform (see tests/ui/CMakeLists.txt).
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>

#include "kitui/QNASpinner.h"
#include "kitui/QNAViews.h"
#include "kitui/ZNMSheetModal.h"
#include "kitui/ZNMSheetModalWithStep.h"
#include "platform/dispatch/Dispatch.h"
#include "ui/ShotSupport.h"

namespace {

using shots::darkPalette;
using shots::Shooter;

// Builds sample sheets, a step sheet and a panel of views, and saves a picture of each through a
// Shooter. main runs the whole set twice, setting the application palette before each pass so that
// newly made widgets pick it up. Most sheets go through shootSheet, which gives each its own
// parent window; the free panel, the step sheet and the overlays are shown and saved directly. A
// window has to be exposed before it is first saved, and a sheet is ended while its parent still
// exists.
std::unique_ptr<QMainWindow> parentWindow() {
  auto window = std::make_unique<QMainWindow>();
  window->setWindowTitle("Orvalo");
  auto* central = new QLabel("Main window");
  central->setAlignment(Qt::AlignCenter);
  window->setCentralWidget(central);
  window->resize(760, 560);
  window->show();
  (void)QTest::qWaitForWindowExposed(window.get());
  return window;
}

void shootSheet(Shooter& shooter, const std::shared_ptr<ZNMSheetModal>& sheet, const QString& name) {
  auto parent = parentWindow();
  sheet->showInWindow(parent.get());
  (void)QTest::qWaitForWindowExposed(sheet->window());
  shooter.save(sheet->window(), name);
  sheet->dismiss();
  // Runs the work that dismissing has queued while the parent window is still alive; the parent is
  // destroyed when this function returns.
  QCoreApplication::processEvents();
}

// A delegate with two steps, numbered from 0 although the subtitles count from 1: step 0 reads
// "Step 1 of 2", and step 1 is the final one. Forward is allowed on both, so a single press of
// Next leads from the first picture to the second.
class Wizard : public ZNMSheetModalWithStepDelegate {
 public:
  QWidget* contentViewForStep(ZNMSheetModalWithStep&, long step) override {
    // A new view is built on each call, so nothing entered in a step is kept by this class.
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    if (step == 0) {
      auto* label = new QLabel("Choose the CSV file to import. Each row becomes one login.");
      label->setWordWrap(true);
      layout->addWidget(label);
      auto* field = new QLineEdit("/home/user/Passwords.csv");
      field->setAccessibleName("File");
      layout->addWidget(field);
    } else {
      auto* box = new QCheckBox("The first row holds the column names");
      box->setChecked(true);
      layout->addWidget(box);
    }
    // The stretch takes up the spare height of the step's fixed area, which keeps the widgets at
    // the top.
    layout->addStretch();
    return view;
  }
  bool shouldShowNextButtonForStep(ZNMSheetModalWithStep&, long) override { return true; }
  bool allowForwardInStep(ZNMSheetModalWithStep&, long) override { return true; }
  bool isFinalStep(ZNMSheetModalWithStep&, long step) override { return step == 1; }
  QString titleForStep(ZNMSheetModalWithStep&, long step) override {
    return step == 0 ? "Import from CSV" : "Columns";
  }
  QString subtitleForStep(ZNMSheetModalWithStep&, long step) override {
    return step == 0 ? "Step 1 of 2" : "Step 2 of 2";
  }
};

// Returns a panel without a parent, so the caller owns it. Everything inside ends up as a child of
// the panel, through the layouts or by an explicit parent.
QWidget* viewsPanel() {
  auto* panel = new QWidget;
  panel->setWindowTitle("Kit views");
  panel->resize(560, 420);
  auto* column = new QVBoxLayout(panel);

  auto* colours = new QHBoxLayout;
  auto addView = [&](std::optional<QColor> light, std::optional<QColor> dark, double radius, const QString& text) {
    auto* view = new QNAView;
    view->setBackgroundColor(light);
    view->setDarkModeBackgroundColor(dark);
    view->setCornerRadius(radius);
    view->setMinimumSize(120, 60);
    auto* label = new QNALabel(view);
    label->setText(text);
    label->setAccessibleName(text);
    label->setAlignment(Qt::AlignCenter);
    (new QVBoxLayout(view))->addWidget(label);
    // The row belongs to no widget yet, so the views have no parent until addLayout below puts the
    // row into the panel's column.
    colours->addWidget(view);
  };
  addView(QColor(220, 235, 250), QColor(30, 60, 90), 0, "QNAView");
  addView(QColor(250, 230, 200), QColor(90, 60, 30), 8, "Rounded");
  // With neither colour set, this shows how the view looks when it has no background of its own in
  // either palette.
  addView(std::nullopt, std::nullopt, 0, "No colour");
  column->addLayout(colours);

  auto* solid = new QNALineView;
  solid->setFixedHeight(9);
  column->addWidget(solid);
  auto* dashed = new QNALineView;
  dashed->setFixedHeight(9);
  dashed->setLineWidth(2);
  dashed->setLineDashPattern(QString("6, 3"));
  column->addWidget(dashed);

  auto* buttons = new QHBoxLayout;
  auto* plain = new QNAButtonCell;
  plain->setText("Plain");
  plain->setAccessibleName("Plain");
  auto* coloured = new QNAButtonCell;
  coloured->setText("Coloured title");
  coloured->setAccessibleName("Coloured title");
  coloured->setTitleColor(QColor(0xD0, 0x50, 0x20));
  auto* disabled = new QNAButtonCell;
  disabled->setText("Disabled");
  disabled->setAccessibleName("Disabled");
  disabled->setDisabledTitleColor(QColor(150, 150, 150));
  // The colour set above is for the disabled state, so the cell has to be disabled for the picture
  // to show it.
  disabled->setEnabled(false);
  buttons->addWidget(plain);
  buttons->addWidget(coloured);
  buttons->addWidget(disabled);
  buttons->addStretch();
  column->addLayout(buttons);

  // A view does not take ownership of its model, so the panel is made the parent and frees it.
  auto* model = new QStandardItemModel(4, 2, panel);
  model->setHorizontalHeaderLabels({"Title", "Username"});
  const char* rows[][2] = {{"Bank", "alice"}, {"Mail", "alice@example.org"}, {"Shop", "al"}, {"Work", "a.smith"}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 2; ++c) model->setItem(r, c, new QStandardItem(rows[r][c]));
  auto* table = new QNATableView;
  table->setAccessibleName("Items");
  table->setModel(model);
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  // Selects the second row, "Mail", so the picture shows a selected row beside unselected ones.
  table->selectRow(1);
  column->addWidget(table);
  return panel;
}

void shootAll(const QString& folder, const QString& suffix) {
  // Both passes use the same picture names, so the suffix is what keeps the light and dark files
  // apart.
  Shooter shooter(folder, suffix);

  shootSheet(shooter,
             ZNMSheetModal::sheetModalWithTitle("Delete “Bank”?", "The item moves to the trash.",
                                                "You can restore it from the trash until the trash is emptied.",
                                                QString("Delete"), nullptr),
             "sheet-informative");
  {
    auto sheet = ZNMSheetModal::sheetModalWithTitle("Delete “Bank”?", "The item moves to the trash.",
                                                    "You can restore it from the trash until it is emptied.",
                                                    QString("Delete"), nullptr);
    sheet->addButtonWithTitle("Cancel", nullptr);
    sheet->addCheckBoxButton()->setText("Do not ask again");
    shootSheet(shooter, sheet, "sheet-buttons-checkbox");
  }
  shootSheet(shooter, ZNMSheetModal::sheetModalWithErrorMessage("The backup could not be read: the file is damaged."),
             "sheet-error");
  {
    auto sheet = ZNMSheetModal::sheetModalWithTitle(
        "New folder", "Name the folder", [](QLineEdit* f) { f->setPlaceholderText("Folder name"); },
        QString("Create"), nullptr);
    sheet->addButtonWithTitle("Cancel", nullptr);
    shootSheet(shooter, sheet, "sheet-textfield");
  }
  {
    auto sheet = ZNMSheetModal::sheetModalWithTitleSecureTextField(
        "Enter your master password", "", [](QLineEdit* f) { f->setText("secret"); }, QString("Unlock"), nullptr);
    sheet->addButtonWithTitle("Cancel", nullptr);
    shootSheet(shooter, sheet, "sheet-securefield");
  }
  // The QSize argument picks a different overload from the informative sheet above, which
  // otherwise takes the same kinds of text.
  shootSheet(shooter,
             ZNMSheetModal::sheetModalWithTitle("Import log", "3 items were skipped",
                                                "Row 4: no title\nRow 9: no password\nRow 12: a duplicate of row 3\n",
                                                QSize(460, 160), QString("OK"), nullptr),
             "sheet-textview");
  shootSheet(shooter,
             ZNMSheetModal::indeterminateProgressSheetModalWithTitle("Exporting", "1,204 items", std::nullopt, nullptr),
             "sheet-progress");
  {
    auto panel = ZNMSheetModal::sheetModalWithTitle("Panel", "Shown without a parent window",
                                                    "A free-standing panel in the middle of the screen.");
    // This sheet has no parent window, so it cannot go through shootSheet, which always makes one.
    panel->showWithoutParentWindow();
    (void)QTest::qWaitForWindowExposed(panel->window());
    shooter.save(panel->window(), "panel");
    panel->dismiss();
  }
  {
    auto parent = parentWindow();
    // The step sheet keeps a pointer to this delegate, so the delegate is declared first and is
    // destroyed after the local sheet pointer.
    Wizard wizard;
    auto steps = std::make_shared<ZNMSheetModalWithStep>(&wizard, QSize(460, 140));
    steps->setContentViewInsets({10, 20, 10, 20});
    steps->showInWindow(parent.get());
    (void)QTest::qWaitForWindowExposed(steps->window());
    shooter.save(steps->window(), "stepsheet-step1");
    // Calls the handler directly instead of clicking. Step 0 allows forward and is not final, so
    // the sheet moves to step 1 in the window that is already exposed.
    steps->nextButtonPressed();
    shooter.save(steps->window(), "stepsheet-step2");
    steps->cancelButtonPressed();
  }
  {
    std::unique_ptr<QWidget> panel(viewsPanel());
    panel->show();
    (void)QTest::qWaitForWindowExposed(panel.get());
    shooter.save(panel.get(), "views");
    auto spinner = QNASpinner::showSpinnerForView(panel.get());
    shooter.save(panel.get(), "spinner");
    spinner->setText("Decrypting the attachment…");
    shooter.save(panel.get(), "spinner-long-text");
    // Hidden before the HUD is shown on the same panel, so that the two overlays do not appear in
    // one picture.
    spinner->hide();
    QNAHUDView::showHUDInView(panel.get());
    shooter.save(panel.get(), "hud");
    QNAHUDView::hideHUDInView(panel.get());
  }
  // Checked after the last picture, so one failure does not keep the others from being tried. A
  // failure in the light pass ends the program before the dark pass begins.
  if (!shooter.ok()) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (argc < 2) {
    std::fprintf(stderr, "usage: shots <folder>\n");
    // Status 2 marks wrong usage, as opposed to 1 for a picture that could not be saved.
    return 2;
  }
  QApplication application(argc, argv);
  // A fixed style keeps the pictures from depending on the style the desktop would choose.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  // Read after setStyle, because the standard palette belongs to the style in force.
  const QPalette light = QApplication::style()->standardPalette();
  QApplication::setPalette(light);
  shootAll(folder, "-light");
  QApplication::setPalette(darkPalette());
  shootAll(folder, "-dark");
  return 0;
}
