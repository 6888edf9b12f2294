#pragma once
// The base of every item pane and editor: one item shown as a vertical stack of field rows, a thin separator
// in the rows, a leading run of rows (the main area) with a background of its own and the medium row style,
// and the keyboard-focus chain title → rows (each row's controls as shown) → trailing controls → title. A
// subclass decides the rows (reloadFields), the end of the main area (mainAreaIndex), whether the last row is
// separated too (shouSeparatorForLastField) and the controls after the rows (trailingKeyViews).
//
// The subclass's form supplies the stack (a vertical layout inside a container widget), the title and the
// main-area view, and hands them over with setFieldListOutlets(). Main thread only.
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

class QNAView;
class VTMListCellView;
class VTStore;

// The hidden main-area view of a pane or editor, with its light and dark backgrounds, in the parent.
QNAView* VTMMakeMainAreaView(QWidget* parent);

class VTMFieldListViewController : public QWidget {
  Q_OBJECT
 public:
  explicit VTMFieldListViewController(QWidget* parent = nullptr);
  ~VTMFieldListViewController() override;

  // Makes the rows the shown rows and rebuilds the stack.
  void reloadStackViewWithFields(const std::vector<VTMListCellView*>& fields);
  // Hook: the rows of the current content, newly made; empty here.
  virtual std::vector<VTMListCellView*> reloadFields();
  // Hook: index of the last row of the main area; -1 = none.
  virtual std::int64_t mainAreaIndex();
  // Hook: whether the last row gets a separator too.
  virtual bool shouSeparatorForLastField();
  // Rebuild with the shown rows plus the view / without the view (rows already shown keep their state).
  void addViewToStackView(VTMListCellView* view);
  void removeViewFromStackView(VTMListCellView* view);
  // A row of the class for a use (its reuse identifier: "text", "masked", ...): one that this view showed
  // before and let go, prepared for reuse (one recycleRows let go is prepared for its maker, which sets its
  // value), else a new one made by the class's cell(). Rows without an identifier are deleted when they are no
  // longer shown.
  template <typename Row>
  Row* dequeueReusableRow(const QString& identifier) {
    if (VTMListCellView* kept = takeReusableRow(identifier, typeid(Row))) return static_cast<Row*>(kept);
    Row* row = Row::cell();
    row->setReuseIdentifier(identifier);
    return row;
  }
  // How many let-go rows wait for reuse.
  std::size_t reusableRowCount() const;
  // Lets go every shown row that can be reused, before the rows are made again (the makers take them back).
  void recycleRows();
  // The separator of one row: indented (a line 15 in from both sides, inside a full-width container) or the
  // full-width line itself.
  QWidget* createSeparatorWithIndent(bool indent, VTMListCellView* field);

  // The vault of the pane: the one set by the owner, else none. Changes are refused while it is read-only.
  virtual std::shared_ptr<VTStore> store() const;
  void setStore(std::shared_ptr<VTStore> store) { store_ = std::move(store); }
  // True (after the alert "The vault is in read-only mode.") when the vault is read-only.
  bool inReadonlyModeAndShowAlert();

  const std::vector<VTMListCellView*>& listCellViews() const { return listCellViews_; }
  QVBoxLayout* stackView() const { return stackView_; }
  QWidget* titleView() const { return titleLabel_; }
  QWidget* mainAreaView() const { return mainAreaView_; }
  // The row the main-area view ends at (the bottom constraint), or null.
  VTMListCellView* mainAreaBottomRow() const { return mainAreaBottomRow_; }
  // How many main-area bottom ties were made and undone (each rebuild undoes the old one before making its
  // new one; tests check that never two are in force).
  int activeMainAreaConstraints() const { return mainAreaBottomRow_ ? 1 : 0; }
  // The Tab order: the title, each row's controls as shown, the trailing controls, and back to the title.
  void applyKeyViewLoop();
  // The width the view needs: that of an editor laid over it, and, where the view asks for it, that of the
  // content of its scroll area that does not scroll sideways; 0 when it needs nothing.
  int requiredWidth() const;

 protected:
  // The form's parts: the stack layout (inside its container), the title, the main-area view (a child of the
  // stack's container, drawn behind the rows).
  void setFieldListOutlets(QVBoxLayout* stackView, QWidget* titleLabel, QWidget* mainAreaView);
  // Extra room under the main area's last row (the pane's action buttons sit there); 0 here.
  virtual int mainAreaFooterHeight() const { return 0; }
  // Called after each main-area placement (subclasses place what sits in the footer).
  virtual void mainAreaDidMove() {}
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void updateMainAreaGeometry();
  // Hook: the controls Tab reaches after the rows (an editor's buttons); none here.
  virtual std::vector<QWidget*> trailingKeyViews() const { return {}; }
  // An editor's content (its header's buttons) must fit; a pane's long texts wrap or clip instead.
  void setMinimumWidthFollowsContent(bool follows) { minimumWidthFollowsContent_ = follows; }

  QVBoxLayout* stackView_ = nullptr;
  QPointer<QWidget> titleLabel_;
  QPointer<QWidget> mainAreaView_;
  std::vector<VTMListCellView*> listCellViews_;
  QPointer<VTMListCellView> mainAreaBottomRow_;

 private:
  VTMListCellView* takeReusableRow(const QString& identifier, const std::type_info& type);
  // Keeps a row that is no longer shown for reuse (prepared at once), or deletes it.
  void releaseRow(VTMListCellView* row);

  std::shared_ptr<VTStore> store_;
  bool minimumWidthFollowsContent_ = false;
  // The rows recycleRows let go, still in place (taken back without moving them to another parent); those
  // the rows made then did not take go to the hidden holder of the rows kept for reuse (outside this view,
  // so no search of its children meets them).
  std::vector<QPointer<VTMListCellView>> recycledRows_;
  std::unique_ptr<QWidget> reusableRows_;
  // The rows, the main-area index and its footer's room the stack was last built with.
  std::vector<QPointer<VTMListCellView>> stackedRows_;
  std::int64_t stackedMainAreaIndex_ = -2;
  int stackedFooterHeight_ = -1;
  static constexpr int kMaxReusableRows = 16;
};
