#pragma once
// What the vault manager needs of the application above it: where the local storage lies, showing the main
// window, a modal alert, and ending the process. The application installs its implementation at start-up
// (VTDataManager::setApplication); until then (and in headless programs) the default one uses the app-group
// container's "Data" folder and only logs the alert and the request to quit.
#include <string>

class VTDataManagerApplication {
 public:
  virtual ~VTDataManagerApplication() = default;
  // The folder that holds the local channel's vault and the channel folders ("Data" of the app-group
  // container).
  virtual std::string localStoragePath() = 0;
  // Brings the main window to the front (main thread).
  virtual void showMainWindow() = 0;
  // Runs a modal alert with the message and one default button; returns when it is dismissed (main thread).
  virtual void runModalAlert(const std::string& message) = 0;
  // Ends the application (main thread).
  virtual void terminate() = 0;
};
