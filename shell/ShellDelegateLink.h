#pragma once
// The application as the windows reach it. The composition root (main()) makes the link before the
// delegate, since the windows' factory is one of the delegate's services, hands it to the windows' services,
// and points it at the delegate once the delegate is made. While it points nowhere (before that, after the
// delegate is gone, in tests that show windows without a delegate) it answers null and the windows do without.
// What it answers is the delegate's ShellApplication side, never the delegate's own class.
//
// Main thread only.
#include <QObject>
#include <QPointer>

#include <type_traits>

#include "shell/ShellApplication.h"

class ShellDelegateLink {
 public:
  // The application, or null while the link points nowhere or the object is gone.
  ShellApplication* application() const { return object_ ? application_ : nullptr; }

  // delegate: a QObject that is the application, watched so that the link answers null once it is destroyed;
  // null points the link nowhere.
  template <class Delegate>
  void setDelegate(Delegate* delegate) {
    static_assert(std::is_base_of_v<QObject, Delegate> && std::is_base_of_v<ShellApplication, Delegate>,
                  "the delegate is a QObject and a ShellApplication");
    object_ = delegate;
    application_ = delegate;
  }

 private:
  QPointer<QObject> object_;
  ShellApplication* application_ = nullptr;
};

// The application the link points at; null for no link.
inline ShellApplication* ShellApplicationOf(const ShellDelegateLink* link) { return link ? link->application() : nullptr; }
