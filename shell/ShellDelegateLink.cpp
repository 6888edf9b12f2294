/*
 * Stores the delegate pointer and casts it back to its class on reading.
 */
#include "shell/ShellDelegateLink.h"

#include "shell/AppDelegate.h"

AppDelegate* ShellDelegateLink::delegate() const { return static_cast<AppDelegate*>(delegate_.data()); }

void ShellDelegateLink::setDelegate(AppDelegate* delegate) { delegate_ = delegate; }
