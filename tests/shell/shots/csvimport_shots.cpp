// Screenshots of the CSV import sheet: the drop step, the table with its field types (first line skipped,
// one record unticked), the result of the import, and the reader's error for a malformed file.
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "kit/QNData.h"
#include "kitui/ZNMSheetModal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UUID.h"
#include "shell/csvimport/VTMCSVImport.h"
#include "ui/ShotSupport.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"

#include "shell/ShellUiSupport.h"

namespace {

using shots::openAlert;
using shots::waitFor;

void shootCSVImport(shots::Shooter& s) {
  QTemporaryDir folder;
  const std::string vaultPath = (folder.path() + "/vault").toStdString();
  QDir().mkpath(QString::fromStdString(vaultPath));
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(vaultPath));
  (void)store->createNewDatabaseWithPasswordKey(securityRandomDataWithLength(32), securityRandomDataWithLength(16),
                                          orv::newUUIDString());
  const std::string csv = (folder.path() + "/logins.csv").toStdString();
  std::ofstream(csv, std::ios::binary)
      << "Name,Login,Password,Website,Notes\r\n"
         "Mail,ann@example.com,s3cret,https://mail.example.com,personal\r\n"
         "Bank,ann.smith,\"pa,ss\",https://www.bank.example,\r\n"
         "Forum,ann@example.net,hunter2,https://forum.example.net/login,old account\r\n";
  const std::string bad = (folder.path() + "/bad.csv").toStdString();
  std::ofstream(bad, std::ios::binary) << "Name,Login\r\n\"Mail,ann\r\n";

  QWidget parent;
  parent.resize(760, 480);
  parent.show();
  (void)QTest::qWaitForWindowExposed(&parent);

  VTMCSVImport import([store] { return store; });
  import.showInWindow(&parent);
  QDialog* sheet = import.modal()->window();
  (void)QTest::qWaitForWindowExposed(sheet);
  s.save(sheet, "csv-import-drop");

  // A malformed file: the reader's error.
  import.fileDropViewDidReceiveFile(*import.fileDropView(), bad);
  if (QMessageBox* box = shots::waitForAlert()) {
    s.save(box, "csv-import-malformed");
    box->buttons().first()->click();
  }

  import.fileDropViewDidReceiveFile(*import.fileDropView(), csv);
  waitFor([&] { return import.modal()->currentStep() == 1 && import.tableView(); });
  // The header line names the columns: the types and the skipped first line are preset from it.
  import.model()->setData(import.model()->index(3, 0), Qt::Unchecked, Qt::CheckStateRole);
  s.save(sheet, "csv-import-fields");

  import.modal()->nextButtonPressed();
  if (QMessageBox* box = shots::waitForAlert()) {
    s.save(box, "csv-import-result");
    box->buttons().first()->click();
  }
  waitFor([] { return openAlert() == nullptr; });
  store->lock();
}

shots::Registration registration("csvimport", shootCSVImport);

}  // namespace
