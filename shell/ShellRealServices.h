#pragma once
// The services the application runs with: the vault manager, the unlocker, the secret settings, the browser
// bridge, the SSH agent, a tray icon, the process, the desktop's notification server, its idle time, the
// update feed, local crash reports, the desktop's web-page and browser opening, the application in front, the
// accessibility autofill and the Dropbox sign-in; what this desktop lacks (Touch ID, the Apple Watch, the Dropbox
// sign-in without an app key) is shell/ShellUnavailableServices.h. The window factory and the CSV import sheet
// come from the window layer (mainwindow/VTMApplicationWindows.h).
//
// Also the application's side of the vault manager, the bridge and the SSH agent, all answered by the
// delegate.
#include <functional>
#include <memory>

#include "shell/ShellContext.h"
#include "shell/ShellServices.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/autofill/VTMKeyboardTyping.h"

class AppDelegate;

// The application-wide objects the windows work on, the real ones: the app group's defaults, the secret
// settings, the notification centre, the recently-used list, the vault manager, the unlock service, the
// keyboard helper and the global key monitor of the process, each taken when used.
std::shared_ptr<const ShellContext> makeRealShellContext();

// Replaces the data manager, the unlocker and the secret settings of the set by the real ones: views of the
// context's vault manager, unlock service and secret settings; the rest stay as they are.
void useRealVaultServices(ShellServices& services, const std::shared_ptr<const ShellContext>& context);

// Every service but the windows, on the context the windows get too (the vault manager, the unlock service
// and the secret settings are the context's). beforeLaunch runs before a new copy of the application starts
// (it lets the single-instance socket go).
ShellServices makeRealShellServices(std::shared_ptr<const ShellContext> context, std::function<void()> beforeLaunch);

// Typing into the focused application through the context's keyboard helper (X11 only; elsewhere none).
VTMKeyboardTyping makeShellKeyboardTyping(std::shared_ptr<const ShellContext> context);

// Installs the delegate as the application of the vault manager, the bridge and the SSH agent, and the
// panic handler of the store. Call before applicationWillFinishLaunching().
// views: the item views of the bridge's windows; context: the one the windows work on (its keyboard helper
// also types for the accessibility autofill).
void installShellApplication(AppDelegate* delegate, VTMAutofillViews views, std::shared_ptr<const ShellContext> context);
