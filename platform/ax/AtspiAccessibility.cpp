// AT-SPI2 through libatspi, on a thread of its own that runs a GLib main loop on a private main context.
// GLib and libatspi headers stay in this file (their names clash with Qt's keyword macros).
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <cstdio>
#include <future>
#include <type_traits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ax/Accessibility.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv::ax {
namespace {

// Platform layers write their few diagnostics to the error stream (the logger sits above them).
#define AX_WARN(format, ...) std::fprintf(stderr, "Accessibility: " format "\n" __VA_OPT__(, ) __VA_ARGS__)

// The accessibility thread as a dispatch queue: blocks are idle sources on its main context.
class GLibQueue : public DispatchQueue {
 public:
  explicit GLibQueue(GMainContext* context) : DispatchQueue("VTMAXManager"), context_(context) {}

  // Set by run on the accessibility thread itself, and reset to the empty id when the start fails.
  // No running thread has the empty id, so isCurrent is false until a thread is set.
  void setThread(std::thread::id id) { thread_ = id; }

  void async(Block block) override { attach(g_idle_source_new(), std::move(block)); }

  void sync(const Block& block) override {
    // On the accessibility thread the block has to run in place: if queued, it would wait for the
    // loop while the loop waits for it.
    if (isCurrent()) {
      block();
      return;
    }
    // Capturing by reference works because this frame stays until the wait ends. That happens only
    // when the loop runs the block, so a caller on another thread needs start to have succeeded
    // first.
    std::promise<void> done;
    auto future = done.get_future();
    async([&] {
      block();
      done.set_value();
    });
    future.wait();
  }

  void asyncAfter(Clock::duration delay, Block block) override {
    // The cast drops fractions, so 1.9 ms becomes 1. A negative delay becomes 0, since as an
    // unsigned guint -5 would mean a wait of about 49 days.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    attach(g_timeout_source_new(static_cast<guint>(ms < 0 ? 0 : ms)), std::move(block));
  }

  bool isCurrent() const override { return std::this_thread::get_id() == thread_; }

 private:
  void attach(GSource* source, Block block) {
    // The block moves to the heap to outlive this call, and the source owns it. G_SOURCE_REMOVE
    // makes it run once, and the destroy function then deletes it.
    auto* owned = new Block(std::move(block));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<Block*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<Block*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  GMainContext* context_;
  std::thread::id thread_;
};

// State of the thread, touched only on it.
struct Shared {
  std::shared_ptr<GLibQueue> queue;
  std::map<int, AtspiAccessible*> lastFocus;  // pid → the element that last took the focus (one reference)
  // The applications seen, by their unique bus name, for their removal: the element a removal names is not the
  // one seen before (libatspi drops an application's objects when its name leaves the bus), and its process can
  // no longer be asked for.
  std::map<std::string, int> applicationPids;
};

// The unique bus name of the application an element belongs to (":1.42", never used again on the bus).
std::string busNameOf(AtspiAccessible* accessible) {
  // The parent field is the AtspiObject base struct of libatspi's C inheritance, not the parent
  // element. An object without an application gives the empty string.
  const AtspiApplication* app = accessible->parent.app;
  return app && app->bus_name ? std::string(app->bus_name) : std::string();
}

Role roleOf(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_APPLICATION:
      return Role::Application;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return Role::Window;
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
      return Role::Dialog;
    case ATSPI_ROLE_PASSWORD_TEXT:
      return Role::PasswordField;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
      return Role::TextField;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return Role::Label;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return Role::Image;
    default:
      return Role::Other;
  }
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(accessible);
  if (!set) return false;
  const bool contains = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return contains;
}

// Returns 0 when the process id cannot be read; dispatch drops events that carry it.
int pidOf(AtspiAccessible* accessible) {
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(accessible, &error);
  if (error) {
    g_error_free(error);
    return 0;
  }
  return static_cast<int>(pid);
}

class AtspiElement : public Element {
 public:
  // Takes one reference.
  AtspiElement(std::shared_ptr<Shared> shared, AtspiAccessible* accessible)
      : shared_(std::move(shared)), accessible_(accessible) {}
  ~AtspiElement() override {
    // The last owner may let go on another thread, so the release is queued to the accessibility
    // thread. The pointer is copied to a local because the block may run after this object is
    // gone.
    AtspiAccessible* accessible = accessible_;
    if (shared_->queue->isCurrent())
      g_object_unref(accessible);
    else
      shared_->queue->async([accessible] { g_object_unref(accessible); });
  }

  // Takes over the caller's reference; a caller that keeps its own must add one first, as
  // focusedElement does. Null passes through, so a libatspi result can be handed in unchecked.
  static std::shared_ptr<Element> wrap(const std::shared_ptr<Shared>& shared, AtspiAccessible* owned) {
    if (!owned) return nullptr;
    return std::make_shared<AtspiElement>(shared, owned);
  }

  Role role() override {
    return run([&] {
      GError* error = nullptr;
      const AtspiRole role = atspi_accessible_get_role(accessible_, &error);
      if (error) {
        g_error_free(error);
        return Role::Other;
      }
      return roleOf(role);
    });
  }

  std::optional<std::string> roleName() override {
    return run([&]() -> std::optional<std::string> {
      GError* error = nullptr;
      gchar* name = atspi_accessible_get_role_name(accessible_, &error);
      return take(name, error);
    });
  }

  std::optional<std::string> value() override {
    return run([&]() -> std::optional<std::string> {
      // An element with the text interface answers with its text or nullopt and does not fall back
      // to its name, so a failed read is not mistaken for a label.
      if (AtspiText* text = atspi_accessible_get_text_iface(accessible_)) {
        GError* error = nullptr;
        const gint count = atspi_text_get_character_count(text, &error);
        // A failed count skips this call, because a GError that is already set must not be passed
        // to another call. With a count of 5, the range 0 to 5 covers the whole text.
        gchar* contents = error ? nullptr : atspi_text_get_text(text, 0, count, &error);
        g_object_unref(text);
        return take(contents, error);
      }
      GError* error = nullptr;
      gchar* name = atspi_accessible_get_name(accessible_, &error);
      return take(name, error);
    });
  }

  bool focused() override { return run([&] { return hasState(accessible_, ATSPI_STATE_FOCUSED); }); }
  bool enabled() override {
    return run([&] {
      return hasState(accessible_, ATSPI_STATE_ENABLED) || hasState(accessible_, ATSPI_STATE_SENSITIVE);
    });
  }
  bool editable() override { return run([&] { return hasState(accessible_, ATSPI_STATE_EDITABLE); }); }

  std::optional<Rect> frame() override {
    return run([&]() -> std::optional<Rect> {
      AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
      if (!component) return std::nullopt;
      GError* error = nullptr;
      AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
      g_object_unref(component);
      if (error) {
        g_error_free(error);
        return std::nullopt;
      }
      if (!rect) return std::nullopt;
      Rect out{static_cast<double>(rect->x), static_cast<double>(rect->y), static_cast<double>(rect->width),
               static_cast<double>(rect->height)};
      g_free(rect);
      return out;
    });
  }

  std::shared_ptr<Element> parent() override {
    return run([&] {
      GError* error = nullptr;
      AtspiAccessible* parent = atspi_accessible_get_parent(accessible_, &error);
      if (error) g_error_free(error);
      return wrap(shared_, parent);
    });
  }

  std::optional<std::vector<std::shared_ptr<Element>>> children() override {
    return run([&]() -> std::optional<std::vector<std::shared_ptr<Element>>> {
      GError* error = nullptr;
      const gint count = atspi_accessible_get_child_count(accessible_, &error);
      if (error) {
        g_error_free(error);
        return std::nullopt;
      }
      // A failed count and a count of 0 both give nullopt. Children that fail are skipped below,
      // so if the second of 3 fails the list has 2 entries, and a position in it need not be the
      // child's index.
      if (count <= 0) return std::nullopt;
      std::vector<std::shared_ptr<Element>> out;
      for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, &error);
        if (error) {
          g_error_free(error);
          error = nullptr;
          continue;
        }
        if (auto wrapped = wrap(shared_, child)) out.push_back(std::move(wrapped));
      }
      return out;
    });
  }

  // Looks at direct children only, which for an application are its windows; the first one in the
  // ACTIVE state wins. Its reference passes to wrap, and those of the children before it are
  // dropped.
  std::shared_ptr<Element> focusedWindow() override {
    return run([&]() -> std::shared_ptr<Element> {
      GError* error = nullptr;
      const gint count = atspi_accessible_get_child_count(accessible_, &error);
      if (error) {
        g_error_free(error);
        return nullptr;
      }
      for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, &error);
        if (error) {
          g_error_free(error);
          error = nullptr;
          continue;
        }
        if (child && hasState(child, ATSPI_STATE_ACTIVE)) return wrap(shared_, child);
        if (child) g_object_unref(child);
      }
      return nullptr;
    });
  }

  std::shared_ptr<Element> focusedElement() override {
    return run([&]() -> std::shared_ptr<Element> {
      // The remembered element is used only if it still reports FOCUSED, because losing the focus
      // does not clear the entry. The added reference goes to the wrapper, and the map keeps its
      // own.
      auto it = shared_->lastFocus.find(pidOf(accessible_));
      if (it != shared_->lastFocus.end() && hasState(it->second, ATSPI_STATE_FOCUSED))
        return wrap(shared_, static_cast<AtspiAccessible*>(g_object_ref(it->second)));
      // No focus change seen yet (the application came before the listener): look for the focused element
      // in the application's windows, a bounded walk.
      int budget = kFocusSearchLimit;
      // The budget goes through the recursion by reference, so one limit covers the whole walk and
      // not each level.
      return wrap(shared_, findFocused(accessible_, budget));
    });
  }

  int processId() override { return run([&] { return pidOf(accessible_); }); }

  bool setValue(const std::string& text) override {
    return run([&] {
      AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible_);
      if (!editable) return false;
      GError* error = nullptr;
      const bool written = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
      g_object_unref(editable);
      if (error) {
        g_error_free(error);
        return false;
      }
      return written;
    });
  }

  bool grabFocus() override {
    return run([&] {
      AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
      if (!component) return false;
      GError* error = nullptr;
      const bool grabbed = atspi_component_grab_focus(component, &error);
      g_object_unref(component);
      if (error) {
        g_error_free(error);
        return false;
      }
      return grabbed;
    });
  }

  bool sameElement(Element& other) override {
    auto* element = dynamic_cast<AtspiElement*>(&other);
    // libatspi keeps one object per element of an application.
    return element && element->accessible_ == accessible_;
  }

 private:
  template <typename F>
  std::invoke_result_t<F> run(F&& f) {
    // The caller waits for the result, which is what lets the lambdas above capture by reference.
    return shared_->queue->syncReturn(std::forward<F>(f));
  }

  static constexpr int kFocusSearchLimit = 2000;

  // The first descendant in the focused state (one reference), or null.
  static AtspiAccessible* findFocused(AtspiAccessible* node, int& budget) {
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(node, &error);
    if (error) {
      g_error_free(error);
      return nullptr;
    }
    // Depth first, testing a child before its subtree but counting it afterwards. With a budget of
    // 2 and a child A that has A1, A2 and A3, the walk tests A, A1 and A2 and then stops: the
    // budget is 0 inside A and -1 back outside.
    for (gint i = 0; i < count && budget > 0; ++i, --budget) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
      if (error) {
        g_error_free(error);
        error = nullptr;
        continue;
      }
      if (!child) continue;
      // The child's reference goes to the caller here. Otherwise the child is released after its
      // subtree is searched, and found carries a reference of its own.
      if (hasState(child, ATSPI_STATE_FOCUSED)) return child;
      AtspiAccessible* found = findFocused(child, budget);
      g_object_unref(child);
      if (found) return found;
    }
    return nullptr;
  }

  // Takes ownership of both arguments and frees them. An empty string is a value, distinct from
  // nullopt, which stands for an error or no string.
  static std::optional<std::string> take(gchar* text, GError* error) {
    if (error) {
      g_error_free(error);
      g_free(text);
      return std::nullopt;
    }
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

  std::shared_ptr<Shared> shared_;
  AtspiAccessible* accessible_;
};

class AtspiAccessibility : public Accessibility, public std::enable_shared_from_this<AtspiAccessibility> {
 public:
  AtspiAccessibility() : context_(g_main_context_new()) {
    shared_ = std::make_shared<Shared>();
    shared_->queue = std::make_shared<GLibQueue>(context_);
  }

  bool isEnabled() override {
    GVariant* value = busProperty("IsEnabled", nullptr);
    if (!value) return false;
    bool enabled = false;
    GVariant* inner = nullptr;
    // The reply is a tuple holding a variant that holds the value. g_variant_get_boolean needs a
    // boolean, so the type is tested first, and another type reads as false.
    g_variant_get(value, "(v)", &inner);
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(value);
    return enabled;
  }

  bool setEnabled(bool enabled) override {
    // The new variant is floating and busProperty consumes it, so it is not released here. Success
    // means that the write was answered; the property is not read back.
    GVariant* reply = busProperty("IsEnabled", g_variant_new_boolean(enabled));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  bool start(Listener listener) override {
    // Held while the thread starts, so a second caller waits for the outcome. Once started, a
    // later call returns true and its listener is dropped; after a failure, a later call tries
    // again with a new thread.
    orv::LockGuard lock(startMutex_);
    if (started_) return true;
    std::promise<bool> ready;
    auto future = ready.get_future();
    // The detached thread keeps this object alive through self. Its reference to ready is valid
    // because future.get() blocks until run has set the result.
    auto self = shared_from_this();
    std::thread([self, listener = std::move(listener), &ready]() mutable {
      self->run(std::move(listener), ready);
    }).detach();
    started_ = future.get();
    return started_;
  }

  std::shared_ptr<DispatchQueue> queue() override { return shared_->queue; }

  std::shared_ptr<Element> application(int processId) override {
    return shared_->queue->syncReturn([&]() -> std::shared_ptr<Element> {
      AtspiAccessible* desktop = atspi_get_desktop(0);
      if (!desktop) return nullptr;
      GError* error = nullptr;
      const gint count = atspi_accessible_get_child_count(desktop, &error);
      std::shared_ptr<Element> found;
      // Stops at the first match: with the process at index 2 of 5, the last two are not asked,
      // and found takes over that reference. An error from the child lookup also ends the walk,
      // with null as the answer.
      for (gint i = 0; !error && i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (!app) continue;
        if (pidOf(app) == processId)
          found = AtspiElement::wrap(shared_, app);
        else
          g_object_unref(app);
      }
      if (error) g_error_free(error);
      g_object_unref(desktop);
      return found;
    });
  }

 private:
  // Reads (value null) or writes a property of org.a11y.Status on the session bus's org.a11y.Bus.
  static GVariant* busProperty(const char* name, GVariant* value) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      // Sinking the floating value and dropping it consumes it, as g_variant_new does on the
      // normal path, so callers have one ownership rule.
      if (value) g_variant_unref(g_variant_ref_sink(value));
      return nullptr;
    }
    // The v in (ssv) wraps the value in the variant that Properties.Set expects. Get demands a (v)
    // reply, so another shape becomes an error and isEnabled can unpack directly. The call waits
    // at most 2000 ms; null means failure, and a reply belongs to the caller.
    GVariant* reply =
        value ? g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            "Set", g_variant_new("(ssv)", "org.a11y.Status", name, value), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error)
              : g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.a11y.Status", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (error) {
      AX_WARN("org.a11y.Status %s: %s", name, error->message);
      g_error_free(error);
    }
    g_object_unref(bus);
    return reply;
  }

  struct ListenerData {
    std::shared_ptr<Shared> shared;
    Listener listener;
  };

  static void onEvent(AtspiEvent* event, void* data) {
    auto* self = static_cast<ListenerData*>(data);
    // The callback owns the event. The work sits in dispatch so that its early returns still lead
    // to the release below.
    dispatch(*self, event);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  static void dispatch(ListenerData& data, AtspiEvent* event) {
    if (!event->type || !event->source) return;
    const std::string type(event->type);
    Event out;
    // Types are matched by prefix because detail may follow, as in object:children-changed:add. A
    // detail1 of 1 means the focus was gained; a loss is ignored and leaves lastFocus as it is.
    if (type.rfind("object:state-changed:focused", 0) == 0) {
      if (event->detail1 != 1) return;
      out.kind = EventKind::Focus;
      out.processId = pidOf(event->source);
      auto& slot = data.shared->lastFocus[out.processId];
      // If the same element gains the focus again, it survives this release because the event
      // still holds a reference. Two are added below, one for the map and one for the wrapper.
      if (slot) g_object_unref(slot);
      slot = static_cast<AtspiAccessible*>(g_object_ref(event->source));
      out.source = AtspiElement::wrap(data.shared, static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    } else if (type.rfind("window:activate", 0) == 0 || type.rfind("window:deactivate", 0) == 0) {
      out.kind = type.rfind("window:activate", 0) == 0 ? EventKind::WindowActivated : EventKind::WindowDeactivated;
      out.processId = pidOf(event->source);
      out.source = AtspiElement::wrap(data.shared, static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    } else if (type.rfind("object:bounds-changed", 0) == 0 || type.rfind("window:move", 0) == 0) {
      out.kind = EventKind::Moved;
      out.processId = pidOf(event->source);
    } else if (type.rfind("object:children-changed", 0) == 0) {
      // Applications joining or leaving the desktop.
      GError* error = nullptr;
      const AtspiRole role = atspi_accessible_get_role(event->source, &error);
      if (error) g_error_free(error);
      // Only a change among the desktop's own children concerns applications. The event lends the
      // child it names, so app is not released here.
      if (role != ATSPI_ROLE_DESKTOP_FRAME || !G_VALUE_HOLDS_OBJECT(&event->any_data)) return;
      auto* app = static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data));
      if (!app) return;
      if (type.find(":add") != std::string::npos) {
        out.kind = EventKind::ApplicationAdded;
        out.processId = pidOf(app);
        // Stored even when the process id is 0; the check at the end then holds back both this
        // event and the later removal.
        data.shared->applicationPids[busNameOf(app)] = out.processId;
      } else if (type.find(":remove") != std::string::npos) {
        out.kind = EventKind::ApplicationRemoved;
        auto it = data.shared->applicationPids.find(busNameOf(app));
        // Without an entry the process is unknown, so no event goes out. If ":1.42" was stored
        // with 4242, its removal reports 4242 and drops the entry and the focus reference held for
        // that process.
        if (it == data.shared->applicationPids.end()) return;
        out.processId = it->second;
        data.shared->applicationPids.erase(it);
        if (auto focus = data.shared->lastFocus.find(out.processId); focus != data.shared->lastFocus.end()) {
          g_object_unref(focus->second);
          data.shared->lastFocus.erase(focus);
        }
      } else {
        return;
      }
    } else {
      return;
    }
    // The listener runs on the accessibility thread, so a slow one holds up the queue and later
    // events.
    if (out.processId > 0 && data.listener) data.listener(out);
  }

  void run(Listener listener, std::promise<bool>& ready) {
    // Makes context_ the default for GLib work started on this thread, so that its callbacks
    // arrive in the loop below.
    g_main_context_push_thread_default(context_);
    shared_->queue->setThread(std::this_thread::get_id());
    // A result of 0 is success and 1 means already initialised, so only higher values are
    // failures.
    if (atspi_init() > 1) {
      AX_WARN("The accessibility bus cannot be reached");
      g_main_context_pop_thread_default(context_);
      // The system may reuse this thread's id after it ends, and a later thread must not pass for
      // the accessibility thread. The promise lives in start's frame, which may be gone once it is
      // set, so that step comes last.
      shared_->queue->setThread(std::thread::id());
      ready.set_value(false);
      return;
    }
    atspi_set_main_context(context_);
    // Every call waits libatspi's usual 800 ms at most, also for an application that started a moment ago
    // (libatspi's default gives those 15 s). The first call over the direct connection libatspi opens to a newly
    // started GTK application now and then gets no answer until a second message reaches that application, and
    // this thread, which serves every application, would wait the whole allowance; the next call is answered.
    atspi_set_timeout(kCallTimeoutMs, 0);
    auto* data = new ListenerData{shared_, std::move(listener)};  // lives as long as the thread
    AtspiEventListener* eventListener = atspi_event_listener_new(&AtspiAccessibility::onEvent, data, nullptr);
    const char* types[] = {"object:state-changed:focused", "window:activate", "window:deactivate",
                           "object:children-changed", "object:bounds-changed", "window:move"};
    for (const char* type : types) {
      GError* error = nullptr;
      if (!atspi_event_listener_register(eventListener, type, &error)) {
        AX_WARN("Cannot listen to %s: %s", type, error ? error->message : "");
      }
      if (error) g_error_free(error);
    }
    // Remember the applications already there, so that their removal can be told.
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
      GError* error = nullptr;
      const gint count = atspi_accessible_get_child_count(desktop, &error);
      for (gint i = 0; !error && i < count; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (!app) continue;
        shared_->applicationPids[busNameOf(app)] = pidOf(app);
        g_object_unref(app);
      }
      if (error) g_error_free(error);
      g_object_unref(desktop);
    }
    // Set only now, so that start returns with the thread id and applicationPids in place; blocks
    // queued meanwhile run once the loop starts. The loop pointer does not leave this function, so
    // no other code here can quit it.
    ready.set_value(true);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);
    AX_WARN("Thread end");
    g_main_loop_unref(loop);
  }

  static constexpr int kCallTimeoutMs = 800;

  GMainContext* context_;
  std::shared_ptr<Shared> shared_;
  orv::Mutex startMutex_;
  bool started_ GUARDED_BY(startMutex_) = false;
};

}  // namespace

std::shared_ptr<Accessibility> Accessibility::atspi() {
  // Created on the first call and kept by the static. A single instance suits libatspi, whose
  // initialisation and main context are process-wide, and it has to be owned by a shared_ptr
  // because start calls shared_from_this.
  static std::shared_ptr<Accessibility> instance = std::make_shared<AtspiAccessibility>();
  return instance;
}

}  // namespace orv::ax
