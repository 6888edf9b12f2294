/*
 * Turns the browser's byte stream into checked events and applies them to a small model of open
 * pages, then frames what goes back. Bytes pass through append(), next() and parseHostEvent();
 * deliver() updates pages_ and activePage_ before it calls the handler. Replies run from a page
 * object through send() to output_. Page, tab and window objects hold no state of the browser,
 * only a weak reference, so each call looks at the pages as they are then. Completion handlers run
 * before the call that takes them returns.
 */
#include "platform/safari/SafariServices.h"

#include <cstring>

#include "platform/foundation/Json.h"

namespace orv::safari {

std::optional<std::string> encodeNativeMessage(std::string_view json) {
  // Checked before the narrowing to 32 bits; exactly 1048576 bytes still pass. The text {} becomes
  // a frame of 6 bytes, a length of 2 and the 2 characters.
  if (json.size() > kMaxNativeMessageSize) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame.append(json);
  return frame;
}

void NativeMessageReader::append(const std::uint8_t* data, std::size_t size) {
  if (broken_ || size == 0) return;
  // Drop what was handed out before growing, so a long stream does not keep its history.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // With 100 bytes held, an offset of 40 leaves the buffer alone and one of 50 cuts it. Waiting
    // for half means an erase never moves more bytes than it drops.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
}

// offset_ advances only past a whole message. NeedMore leaves it and out as they were, so the same
// length is read again after the next append().
NativeMessageReader::Status NativeMessageReader::next(std::string& out) {
  if (broken_) return Status::Broken;
  std::uint32_t length = 0;
  if (buffer_.size() - offset_ < sizeof length) return Status::NeedMore;
  std::memcpy(&length, buffer_.data() + offset_, sizeof length);
  if (length > kMaxNativeMessageSize) {
    // With a length that cannot be used there is no telling where the next frame starts, so the
    // state is final: append() ignores further bytes and pendingBytes() stays 0.
    broken_ = true;
    buffer_.clear();
    offset_ = 0;
    return Status::Broken;
  }
  // The check above guarantees the 4 length bytes, so this unsigned subtraction cannot wrap. With
  // 10 bytes pending and a length of 8, 6 are there and the message has to wait.
  if (buffer_.size() - offset_ - sizeof length < length) return Status::NeedMore;
  out.assign(buffer_, offset_ + sizeof length, length);
  offset_ += sizeof length + length;
  return Status::Message;
}

std::optional<HostEvent> parseHostEvent(std::string_view json) {
  auto parsed = parseJSON(json);
  if (!parsed || !parsed->isMap()) return std::nullopt;
  const Value& message = *parsed;
  const Value& event = message["event"];
  const Value& page = message["page"];
  const Value& url = message["url"];
  if (!event.isString()) return std::nullopt;
  // A page or url of the wrong type rejects the whole event, even a toolbar event that could do
  // without it.
  if (!page.isNull() && !page.isString()) return std::nullopt;
  if (!url.isNull() && !url.isString()) return std::nullopt;

  HostEvent out;
  if (page.isString()) out.page = page.string();
  if (url.isString()) out.url = url.string();
  if (event.string() == "message") {
    out.kind = HostEvent::Kind::Message;
    // deliver() dereferences page for Message and Close without looking, so both branches must
    // refuse an event that lacks it.
    if (!out.page || !message["name"].isString() || !message["userInfo"].isMap()) return std::nullopt;
    out.name = message["name"].string();
    out.userInfo = message["userInfo"].map();
  } else if (event.string() == "toolbar") {
    out.kind = HostEvent::Kind::Toolbar;
  } else if (event.string() == "close") {
    out.kind = HostEvent::Kind::Close;
    if (!out.page) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return out;
}

// ---- Pages, tabs and the window ----

void SFSafariPage::getPropertiesWithCompletionHandler(
    const std::function<void(std::optional<SFSafariPageProperties>)>& done) const {
  auto browser = browser_.lock();
  // Tells a closed page, which gives nullopt, from an open page without a URL, which gives
  // properties whose url is empty.
  if (!browser || !browser->pageWithIdentifier(identifier_)) return done(std::nullopt);
  done(SFSafariPageProperties{browser->urlOfPage(identifier_)});
}

void SFSafariPage::dispatchMessageToScriptWithName(const std::string& name, const Map& userInfo) const {
  auto browser = browser_.lock();
  if (!browser || !browser->pageWithIdentifier(identifier_)) return;
  browser->send(identifier_, name, userInfo);
}

void SFSafariTab::getActivePageWithCompletionHandler(
    const std::function<void(std::shared_ptr<SFSafariPage>)>& done) const {
  auto browser = browser_.lock();
  done(browser ? browser->activePage() : nullptr);
}

void SFSafariWindow::getActiveTabWithCompletionHandler(
    const std::function<void(std::shared_ptr<SFSafariTab>)>& done) const {
  auto browser = browser_.lock();
  done(browser && browser->activePage() ? std::make_shared<SFSafariTab>(browser) : nullptr);
}

std::shared_ptr<SFSafariBrowser> SFSafariBrowser::create(Output output) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the browser,
  // since pages and windows are made from shared_from_this() and weak_from_this().
  return std::shared_ptr<SFSafariBrowser>(new SFSafariBrowser(std::move(output)));
}

void SFSafariBrowser::getActiveWindowWithCompletionHandler(
    const std::function<void(std::shared_ptr<SFSafariWindow>)>& done) {
  done(activePage_ ? std::make_shared<SFSafariWindow>(weak_from_this()) : nullptr);
}

std::shared_ptr<SFSafariPage> SFSafariBrowser::activePage() const {
  return activePage_ ? pageWithIdentifier(*activePage_) : nullptr;
}

std::shared_ptr<SFSafariPage> SFSafariBrowser::pageWithIdentifier(const std::string& identifier) const {
  if (!pages_.contains(identifier)) return nullptr;
  // A new object each time, so two handles to one page compare equal by identifier(), not by
  // pointer.
  return std::make_shared<SFSafariPage>(std::const_pointer_cast<SFSafariBrowser>(shared_from_this()), identifier);
}

std::optional<std::string> SFSafariBrowser::urlOfPage(const std::string& identifier) const {
  auto it = pages_.find(identifier);
  // nullopt stands both for an unknown page and for an open one without a URL.
  return it == pages_.end() ? std::nullopt : it->second;
}

std::shared_ptr<SFSafariPage> SFSafariBrowser::openPage(const std::string& identifier,
                                                        const std::optional<std::string>& url) {
  // The latest event's URL replaces the stored one, also when that event carries none.
  pages_[identifier] = url;
  activePage_ = identifier;
  return pageWithIdentifier(identifier);
}

void SFSafariBrowser::deliver(const HostEvent& event, SFSafariExtensionHandler& handler) {
  switch (event.kind) {
    case HostEvent::Kind::Message:
      // openPage() runs while the arguments are built, so a handler that asks for the active page
      // already gets the sender.
      handler.messageReceivedWithName(event.name, openPage(*event.page, event.url), event.userInfo);
      return;
    case HostEvent::Kind::Toolbar:
      // Without a page the active one stays. If there is none either, the window below is null and
      // the click reaches no one.
      if (event.page) openPage(*event.page, event.url);
      getActiveWindowWithCompletionHandler([&handler](std::shared_ptr<SFSafariWindow> window) {
        if (window) handler.toolbarItemClickedInWindow(window);
      });
      return;
    case HostEvent::Kind::Close:
      pages_.erase(*event.page);
      // Closing a background page leaves the active one alone. After the active page closes, none
      // is active until the next message or toolbar event names one; no other open page takes its
      // place.
      if (activePage_ == event.page) activePage_.reset();
      return;
  }
}

void SFSafariBrowser::send(const std::string& page, const std::string& name, const Map& userInfo) {
  auto json = serializeJSON(Value(Map{{"page", page}, {"name", name}, {"userInfo", userInfo}}));
  if (json && output_) output_(*json);
}

}  // namespace orv::safari
