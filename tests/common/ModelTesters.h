#pragma once
// QAbstractItemModelTester, failing the test program at the first fault, on the model of every item view
// inside a window (lists, tables, trees, the lists of pop-up buttons), so that every update the test drives
// afterwards is checked for a consistent model (rows, parents, signals in their order).
#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QWidget>

namespace orv::test {

// Attaches one tester to each model not checked yet (the tester lives as long as its model); answers how
// many were attached.
inline int attachModelTesters(QWidget* window) {
  int attached = 0;
  if (!window) return attached;
  for (QAbstractItemView* view : window->findChildren<QAbstractItemView*>()) {
    QAbstractItemModel* model = view->model();
    if (!model || model->findChild<QAbstractItemModelTester*>(QString(), Qt::FindDirectChildrenOnly)) continue;
    new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::Fatal, model);
    ++attached;
  }
  return attached;
}

}  // namespace orv::test
