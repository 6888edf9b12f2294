#pragma once
// The application delegate as the windows reach it. The composition root (main()) makes the link before the
// delegate, since the windows' factory is one of the delegate's services, hands it to the windows' services,
// and points it at the delegate once the delegate is made. While it points nowhere (before that, after the
// delegate is gone, in tests that show windows without a delegate) it answers null and the windows do without.
//
// Main thread only.
#include <QPointer>

class AppDelegate;

class ShellDelegateLink {
 public:
  AppDelegate* delegate() const;
  void setDelegate(AppDelegate* delegate);

 private:
  QPointer<QObject> delegate_;
};

// The delegate the link points at; null for no link.
inline AppDelegate* ShellDelegateOf(const ShellDelegateLink* link) { return link ? link->delegate() : nullptr; }
