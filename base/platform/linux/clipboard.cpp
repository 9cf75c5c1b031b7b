// The X11 CLIPBOARD selection. Owning a selection means answering other
// programs' requests for as long as we own it, so copied text is served by a
// thread of ours with a connection of its own; reading uses a fresh
// connection on the caller's thread. Large transfers go in increments.
#include "base/platform/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_guard.hpp"

namespace vorn::base::platform {

namespace {

using Clock = std::chrono::steady_clock;
// How long one step of a transfer may wait for the other side.
constexpr auto kStepTimeout = std::chrono::seconds(5);
// A transfer whose receiver stops taking increments is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(30);
// Caps both a reply written in one go and each piece of an incremental one. A text of 600,000
// bytes goes out as 262,144, 262,144 and 75,712 bytes, then an empty piece.
constexpr size_t kIncrementBytes = 256 * 1024;

// xcb hands out events and replies allocated with malloc, so they must be released with free and
// not with delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter<T>>;

Err<ClipboardError> clip_err(ClipboardFailure kind, std::string detail = {}) {
  return err(ClipboardError{kind, std::move(detail)});
}

// The enumerators index both kAtomNames and Display::atoms. A new one needs its name at the same
// position in the table, or the atoms after it are mixed up.
enum AtomId {
  kClipboard,
  kTargets,
  kTimestamp,
  kIncr,
  kAtom,
  kInteger,
  kUtf8String,
  kText,
  kTextPlainUtf8,
  kTextPlain,
  kTransferProperty,
  kAtomCount
};
constexpr const char* kAtomNames[kAtomCount] = {"CLIPBOARD",   "TARGETS",
                                                "TIMESTAMP",   "INCR",
                                                "ATOM",        "INTEGER",
                                                "UTF8_STRING", "TEXT",
                                                "text/plain;charset=utf-8", "text/plain",
                                                "VORN_CLIPBOARD"};

// Sends all requests before waiting for the first reply, so a list of names costs about one round
// trip. The result keeps the order and length of `names`; a name whose request failed gets
// XCB_ATOM_NONE.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, const std::vector<std::string>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (auto& n : names) cookies.push_back(xcb_intern_atom(c, 0, uint16_t(n.size()), n.data()));
  std::vector<xcb_atom_t> atoms;
  for (auto& ck : cookies) {
    XPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, ck, nullptr));
    atoms.push_back(r ? r->atom : xcb_atom_t(XCB_ATOM_NONE));
  }
  return atoms;
}

// A connection with an invisible window of ours that sees its own property
// changes (for timestamps and incoming increments).
struct Display {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t atoms[kAtomCount] = {};

  Display() = default;
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display() {
    if (c) xcb_disconnect(c);
  }

  static Result<std::unique_ptr<Display>, ClipboardError> open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return clip_err(ClipboardFailure::NotSupported);
    auto d = std::make_unique<Display>();
    int screen_number = 0;
    // xcb_connect returns an object even on failure, so success has to be asked for separately.
    // From here on the destructor disconnects on each early return.
    d->c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(d->c)) return clip_err(ClipboardFailure::NotSupported);
    // The socket is ours alone: programs the shell starts must not get it.
    int fd = xcb_get_file_descriptor(d->c);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(d->c));
    // Steps to the screen that DISPLAY selects: ":0.1" gives screen_number 1 and so one step.
    // `rem` reaches 0 when the list ends first.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return clip_err(ClipboardFailure::NotSupported);
    d->window = xcb_generate_id(d->c);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(d->c, XCB_COPY_FROM_PARENT, d->window, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
    auto atoms = intern_atoms(d->c, std::vector<std::string>(std::begin(kAtomNames), std::end(kAtomNames)));
    std::copy(atoms.begin(), atoms.end(), d->atoms);
    // A connection lost while the names were interned leaves XCB_ATOM_NONE in the table; this
    // check keeps such a display from being handed out.
    if (xcb_connection_has_error(d->c)) return clip_err(ClipboardFailure::NotSupported);
    return d;
  }

  int fd() const { return xcb_get_file_descriptor(c); }

  // The next event, or nothing once `deadline` passes, the connection fails
  // or `wake` (when given) becomes readable.
  XPtr<xcb_generic_event_t> next_event(Clock::time_point deadline, int wake = -1) {
    for (;;) {
      // Queued events come before the deadline check, so one that has already arrived is returned
      // even when the time is up.
      if (auto* ev = xcb_poll_for_event(c)) return XPtr<xcb_generic_event_t>(ev);
      if (xcb_connection_has_error(c)) return nullptr;
      auto now = Clock::now();
      if (now >= deadline) return nullptr;
      // Rounded up by one: with 0.4 ms left the cast gives 0, and poll would return at once and
      // spin until the deadline. The cap below keeps the value within an int; the loop then simply
      // waits again.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd fds[2] = {{fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, wake >= 0 ? 2 : 1, int(std::min<int64_t>(ms, 60'000)));
      if (r < 0 && errno != EINTR) return nullptr;
      if (wake >= 0 && (fds[1].revents & POLLIN)) return nullptr;
    }
  }

  // The whole value of `property` on our window (type and bytes), deleted
  // after reading; nothing when it is missing or too large.
  std::optional<std::pair<xcb_atom_t, std::vector<uint8_t>>> take_property(xcb_atom_t property, size_t max_bytes,
                                                                           bool& too_large) {
    std::vector<uint8_t> out;
    xcb_atom_t type = XCB_ATOM_NONE;
    uint32_t offset = 0;  // in 32-bit units
    for (;;) {
      // Reads up to 2^20 units, that is 4 MiB, per request. A value of 10 MiB takes three rounds
      // at offsets 0, 1,048,576 and 2,097,152. A reply that leaves bytes behind is a full one, so
      // dividing its length by 4 loses nothing.
      auto ck = xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20);
      XPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(c, ck, nullptr));
      if (!r) return std::nullopt;
      type = r->type;
      int len = xcb_get_property_value_length(r.get());
      // Checked before the bytes are added, so `out` never grows past max_bytes; a value of
      // exactly that size still passes.
      if (out.size() + size_t(len) > max_bytes) {
        too_large = true;
        xcb_delete_property(c, window, property);
        return std::nullopt;
      }
      auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
      out.insert(out.end(), p, p + len);
      if (r->bytes_after == 0) break;
      offset += uint32_t(len / 4);
    }
    xcb_delete_property(c, window, property);
    // xcb buffers requests. Without the flush the deletion could stay here while the caller waits
    // for the next piece, which the sender writes only after seeing that deletion.
    xcb_flush(c);
    return std::make_pair(type, std::move(out));
  }
};

// ---- Reading ---------------------------------------------------------------

// The selection converted to `target`: its bytes, or nothing when the owner
// refuses (or nobody owns the clipboard).
Result<std::optional<std::vector<uint8_t>>, ClipboardError> convert(Display& d, xcb_atom_t target, size_t max_bytes) {
  xcb_atom_t prop = d.atoms[kTransferProperty];
  // Removes what an earlier conversion may have left under the same property, so that it cannot be
  // taken for this answer.
  xcb_delete_property(d.c, d.window, prop);
  xcb_convert_selection(d.c, d.window, d.atoms[kClipboard], target, prop, XCB_CURRENT_TIME);
  xcb_flush(d.c);
  auto deadline = Clock::now() + kStepTimeout;
  for (;;) {
    auto ev = d.next_event(deadline);
    if (!ev) return clip_err(ClipboardFailure::Unknown, "the clipboard's owner did not answer");
    // The top bit marks events sent by another client, as selection notices are, and is masked off
    // to compare the type. Other events are dropped; this includes the notice of the owner's first
    // write to the property, which the incremental loop must not count as a piece.
    if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
    if (n->requestor != d.window) continue;
    if (n->property == XCB_ATOM_NONE) return std::optional<std::vector<uint8_t>>();
    break;
  }
  bool too_large = false;
  // For an incremental answer this first value only announces a size. Deleting it, as
  // take_property does, tells the owner to start sending.
  auto first = d.take_property(prop, max_bytes, too_large);
  if (too_large) return clip_err(ClipboardFailure::Unknown, "the clipboard content is too large");
  if (!first) return std::optional<std::vector<uint8_t>>();
  if (first->first != d.atoms[kIncr]) return std::optional(std::move(first->second));
  // Incremental: each deletion (done by take_property) asks for the next
  // piece; an empty piece ends it.
  std::vector<uint8_t> out;
  for (;;) {
    // The time limit starts anew for each piece, so a large transfer may take far longer than one
    // step in all. Unrelated events within a step do not extend it.
    auto deadline_step = Clock::now() + kStepTimeout;
    for (;;) {
      auto ev = d.next_event(deadline_step);
      if (!ev) return clip_err(ClipboardFailure::Unknown, "the clipboard's owner stopped sending");
      if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
      // Our own deletions raise property notices too; the state check skips them and waits for a
      // newly written value.
      if (p->window == d.window && p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE) break;
    }
    // Passes what is left of the limit: with 1,000,000 allowed and 600,000 received, the next
    // piece may hold 400,000 bytes. The subtraction cannot wrap, because each accepted piece
    // fitted the remainder.
    auto piece = d.take_property(prop, max_bytes - out.size(), too_large);
    if (too_large) return clip_err(ClipboardFailure::Unknown, "the clipboard content is too large");
    if (!piece) return clip_err(ClipboardFailure::Unknown, "the clipboard transfer broke off");
    if (piece->second.empty()) return std::optional(std::move(out));
    out.insert(out.end(), piece->second.begin(), piece->second.end());
  }
}

// ---- Serving ---------------------------------------------------------------

class Server {
 public:
  ~Server() { shut_down(); }

  // Stores the text in request_, wakes the serving thread or starts one, and blocks until that
  // thread puts its result in outcome_. api_lock_ is held throughout, so two callers cannot take
  // each other's result.
  Result<void, ClipboardError> set_text(std::string text) {
    std::lock_guard api(api_lock_);
    std::unique_lock g(lock_);
    request_ = std::make_shared<const std::string>(std::move(text));
    // An earlier call may have given up before its answer came; left in place, that answer would
    // end this call's wait at once.
    outcome_.reset();
    if (running_) {
      wake();
    } else {
      // A thread that has ended stays joinable until joined, and assigning a new one over it would
      // terminate the program. The lock is released because joining and connecting can both block.
      g.unlock();
      if (thread_.joinable()) thread_.join();
      auto d = Display::open();
      // The event descriptor outlives a single serving thread: it is made once and reused by later
      // ones until shut_down closes it.
      if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      g.lock();
      if (!d || wake_ < 0) {
        request_.reset();
        if (!d) return err(std::move(d.error()));
        return clip_err(ClipboardFailure::Unknown, "cannot create an event descriptor");
      }
      // This closes the previous connection, which no thread uses any more after the join above.
      display_ = std::move(*d);
      quit_ = false;
      try {
        thread_ = std::thread([this] { serve_guarded(); });
      } catch (const std::exception& e) {
        request_.reset();
        return clip_err(ClipboardFailure::Unknown, e.what());
      }
      // The lock has been held since before the thread was created, so the thread stops at its
      // first lock until this is set. Otherwise it could end and clear the flag first, and this
      // line would mark a finished thread as running.
      running_ = true;
    }
    // The serving thread answers within its own step timeouts; the margin
    // only guards against a thread that died.
    if (!done_.wait_for(g, kStepTimeout * 2, [&] { return outcome_.has_value() || !running_; }))
      return clip_err(ClipboardFailure::Unknown, "the clipboard thread did not answer");
    // The wait ended because running_ was cleared, with no result stored for this request.
    if (!outcome_) return clip_err(ClipboardFailure::Unknown, "the display connection was lost");
    auto out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

 private:
  // One incremental reply in progress. It shares ownership of its text, so it completes with the
  // text it began with even after new text is set or the clipboard is lost. `offset` is the next
  // byte to send and `last` the time of the latest step.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    Clock::time_point last;
  };

  // The result can be ignored: if the counter is too full to add to, the descriptor is readable
  // already and the thread wakes anyway.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // quit_ is set before the wake-up, so the serving thread sees it either just before it polls or
  // just after. The join has to precede the last steps, because the thread uses both the display
  // and the event descriptor.
  void shut_down() {
    {
      std::lock_guard g(lock_);
      quit_ = true;
    }
    if (wake_ >= 0) wake();
    if (thread_.joinable()) thread_.join();
    display_.reset();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  // A serving thread that fails ends as one whose display went away: the
  // waiting request learns that, and the next one starts a new thread.
  void serve_guarded() noexcept {
    try {
      serve();
      return;
    } catch (...) {
      report_current_exception("the clipboard thread");
    }
    std::lock_guard g(lock_);
    content_.reset();
    transfers_.clear();
    running_ = false;
    done_.notify_all();
  }

  // Runs until the clipboard is taken over by someone else (and no transfer
  // is left) or the engine shuts the thread down.
  void serve() {
    // The reference stays valid for the whole run, since display_ is replaced or reset only after
    // this thread has been joined.
    Display& d = *display_;
    for (;;) {
      std::shared_ptr<const std::string> request;
      {
        std::lock_guard g(lock_);
        // Nothing left to serve: end here, under the lock, so that a new
        // request either came before (and is handled) or starts a new thread.
        if (quit_ || (!request_ && !content_ && transfers_.empty())) {
          content_.reset();
          running_ = false;
          done_.notify_all();
          return;
        }
        request = std::exchange(request_, nullptr);
      }
      uint64_t drained;
      // One read sets the counter to zero and the next fails because the descriptor does not
      // block, which ends the loop. This may swallow the wake-up of a request that came after
      // request_ was taken; the check before poll catches that one.
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      if (request) {
        // Runs without lock_, since it waits for the display server and itself takes the lock for
        // short moments.
        auto r = take_ownership(d, std::move(request));
        std::lock_guard g(lock_);
        outcome_ = std::move(r);
        done_.notify_all();
      }
      while (auto* ev = xcb_poll_for_event(d.c)) handle(d, XPtr<xcb_generic_event_t>(ev));
      if (xcb_connection_has_error(d.c)) break;
      expire_transfers(d);
      // Replies written by the handlers may still be buffered; they must go out before the thread
      // sleeps, or requestors would wait for them.
      xcb_flush(d.c);
      pollfd fds[2] = {{d.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      // With transfers open the thread wakes at least once a second so that idle ones can expire.
      // Without any it sleeps until an event or a wake-up.
      int timeout = transfers_.empty() ? -1 : 1000;
      {
        std::lock_guard g(lock_);
        // Looks again for work that came in during this pass, as its wake-up may already have been
        // drained. Work that comes after this check makes the descriptor readable, so poll returns
        // at once.
        if (quit_ || request_) continue;
      }
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    }
    // Reached when the connection or poll failed. A caller still waiting sees running_ cleared
    // with no outcome and reports the loss.
    std::lock_guard g(lock_);
    content_.reset();
    transfers_.clear();
    running_ = false;
    done_.notify_all();
  }

  Result<void, ClipboardError> take_ownership(Display& d, std::shared_ptr<const std::string> text) {
    // A real server time for the ownership: a zero-length append to our own
    // window reports one in its property notice.
    xcb_atom_t stamp = d.atoms[kTimestamp];
    xcb_change_property(d.c, XCB_PROP_MODE_APPEND, d.window, stamp, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(d.c);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    auto deadline = Clock::now() + kStepTimeout;
    while (time == XCB_CURRENT_TIME) {
      auto ev = d.next_event(deadline);
      if (!ev) return clip_err(ClipboardFailure::Unknown, "the display did not answer");
      if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
        if (p->window == d.window && p->atom == stamp) {
          time = p->time;
          continue;
        }
      }
      // Requests that arrive during the wait are still answered, with the previous text if there
      // is one, instead of being lost.
      handle(d, std::move(ev));
    }
    {
      std::lock_guard g(lock_);
      content_ = std::move(text);
    }
    // Kept to turn down requests dated before this ownership and to answer the timestamp target.
    owned_since_ = time;
    xcb_set_selection_owner(d.c, d.window, d.atoms[kClipboard], time);
    // Setting the owner brings no reply, and the server ignores a claim older than the current
    // owner's, so the owner is read back to learn whether it worked.
    XPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(d.c, xcb_get_selection_owner(d.c, d.atoms[kClipboard]), nullptr));
    if (!owner || owner->owner != d.window) {
      std::lock_guard g(lock_);
      // The text is dropped on failure, so once no transfers are left the serving loop finds
      // nothing to serve and ends.
      content_.reset();
      return clip_err(ClipboardFailure::Unknown, "could not take over the clipboard");
    }
    return {};
  }

  // Tells the requestor that its conversion is done. XCB_ATOM_NONE as `property` means refusal;
  // otherwise the value must have been written before this is sent, because the requestor reads it
  // on receipt.
  void notify(Display& d, const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(d.c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void handle(Display& d, XPtr<xcb_generic_event_t> ev) {
    switch (ev->response_type & 0x7f) {
      // Another program has taken the clipboard. Only content_ is dropped: running transfers hold
      // their own text, and the thread stays until the last of them is finished or expired.
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev.get());
        if (e->selection == d.atoms[kClipboard] && e->owner == d.window) {
          std::lock_guard g(lock_);
          content_.reset();
        }
        break;
      }
      case XCB_SELECTION_REQUEST:
        answer(d, *reinterpret_cast<xcb_selection_request_event_t*>(ev.get()));
        break;
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
        if (p->state == XCB_PROPERTY_DELETE) continue_transfer(d, p->window, p->atom);
        break;
      }
      default:
        break;  // errors of requests to vanished windows, and the like
    }
  }

  void answer(Display& d, const xcb_selection_request_event_t& req) {
    std::shared_ptr<const std::string> content;
    {
      std::lock_guard g(lock_);
      content = content_;
    }
    // Obsolete requestors name no property: the target is used instead.
    xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
    const xcb_atom_t* a = d.atoms;
    // A request dated before our ownership was meant for an earlier owner. With owned_since_ at
    // 5000, a request of time 4990 is refused, while one of 5000 or of XCB_CURRENT_TIME is served.
    bool ours = content && req.selection == a[kClipboard] && req.owner == d.window &&
                (req.time == XCB_CURRENT_TIME || req.time >= owned_since_);
    if (!ours) return notify(d, req, XCB_ATOM_NONE);
    if (req.target == a[kTargets]) {
      // Readers choose from this list, so it has to stay in step with the targets answered below.
      xcb_atom_t targets[] = {a[kTargets], a[kTimestamp], a[kUtf8String], a[kText], a[kTextPlainUtf8], a[kTextPlain]};
      xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, req.requestor, property, a[kAtom], 32, std::size(targets),
                          targets);
      return notify(d, req, property);
    }
    if (req.target == a[kTimestamp]) {
      uint32_t t = owned_since_;
      xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, req.requestor, property, a[kInteger], 32, 1, &t);
      return notify(d, req, property);
    }
    xcb_atom_t type;
    // A TEXT request leaves the encoding to the owner, so the reply names UTF8_STRING as its type.
    // The two text/plain targets get their own name back as the type.
    if (req.target == a[kUtf8String] || req.target == a[kText])
      type = a[kUtf8String];
    else if (req.target == a[kTextPlainUtf8] || req.target == a[kTextPlain])
      type = req.target;
    else
      return notify(d, req, XCB_ATOM_NONE);
    // The server's limit is in units of 4 bytes, and 64 bytes are left for the request's own
    // fields. A limit of 4,194,303 units allows about 16 MiB, so there kIncrementBytes decides.
    size_t max_direct = std::min<size_t>(size_t(xcb_get_maximum_request_length(d.c)) * 4 - 64, kIncrementBytes);
    if (content->size() <= max_direct) {
      xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8, uint32_t(content->size()),
                          content->data());
      return notify(d, req, property);
    }
    // Too large for one request: announce the size, then hand out a piece
    // each time the requestor deletes the property.
    uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Without this the requestor's deletions would not be reported to us and the transfer would
    // not get past the announcement. Event masks are kept per client, so the requestor's own
    // choice is unaffected.
    xcb_change_window_attributes(d.c, req.requestor, XCB_CW_EVENT_MASK, &events);
    // The announced size is a lower bound, so capping it at 32 bits is allowed; the empty piece
    // marks the real end.
    uint32_t size = uint32_t(std::min<size_t>(content->size(), UINT32_MAX));
    xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, req.requestor, property, a[kIncr], 32, 1, &size);
    transfers_.push_back({req.requestor, property, type, content, 0, Clock::now()});
    notify(d, req, property);
  }

  void continue_transfer(Display& d, xcb_window_t window, xcb_atom_t property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    // Deletions that belong to no transfer, such as a requestor removing a value that was sent
    // whole, end here.
    if (it == transfers_.end()) return;
    // Becomes 0 once offset has reached the size, so a text that is an exact multiple of the piece
    // size also gets its closing empty piece.
    size_t n = std::min(kIncrementBytes, it->data->size() - it->offset);
    xcb_change_property(d.c, XCB_PROP_MODE_REPLACE, window, property, it->type, 8, uint32_t(n),
                        it->data->data() + it->offset);
    it->offset += n;
    it->last = Clock::now();
    // The empty piece that ends the transfer has now been written.
    if (n == 0) finish(d, it);
  }

  void finish(Display& d, std::list<Transfer>::iterator it) {
    // Copied first, because erasing the transfer invalidates the iterator.
    xcb_window_t w = it->requestor;
    transfers_.erase(it);
    // One window may receive several transfers under different properties. Turning its events off
    // while another is open would stall that one.
    bool still_used = std::any_of(transfers_.begin(), transfers_.end(), [&](auto& t) { return t.requestor == w; });
    if (!still_used) {
      uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(d.c, w, XCB_CW_EVENT_MASK, &none);
    }
  }

  // A requestor that vanished deletes nothing more, and its transfer would keep the text and the
  // serving thread alive for good. finish() erases the entry, hence the successor is fetched
  // beforehand.
  void expire_transfers(Display& d) {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto next = std::next(it);
      if (now - it->last > kTransferIdle) finish(d, it);
      it = next;
    }
  }

  std::mutex api_lock_;  // one set_text at a time
  std::mutex lock_;      // guards what both threads touch
  std::condition_variable done_;
  // Set by set_text and cleared by the serving thread as its last act, both under lock_. False
  // means that a new request has to start a thread.
  bool running_ = false;
  bool quit_ = false;
  // Text handed over but not yet picked up by the serving thread, which empties this when it takes
  // it.
  std::shared_ptr<const std::string> request_;
  std::optional<Result<void, ClipboardError>> outcome_;
  // The text being offered; null when we do not own the clipboard.
  std::shared_ptr<const std::string> content_;
  // Serving thread only:
  std::unique_ptr<Display> display_;
  std::list<Transfer> transfers_;
  xcb_timestamp_t owned_since_ = 0;
  int wake_ = -1;
  std::thread thread_;
};

// Created by the first call that sets text; reading the clipboard does not need it.
Server& server() {
  // Destroyed at unload, which ends the serving thread.
  static Server instance;
  return instance;
}

}  // namespace

Result<void, ClipboardError> set_clipboard_text(std::string text) { return server().set_text(std::move(text)); }

// Asks the owner what it offers, then tries `types` in the caller's order and returns the first
// that converts. An empty result means no owner, no listed type on offer, or refusals; a timeout
// or an oversized value is an error and stops the search.
Result<std::optional<ClipboardData>, ClipboardError> read_clipboard(const std::vector<std::string>& types,
                                                                     size_t max_bytes) {
  auto opened = Display::open();
  if (!opened) return err(std::move(opened.error()));
  Display& d = **opened;
  auto offered_raw = convert(d, d.atoms[kTargets], 1 << 20);
  if (!offered_raw) return err(std::move(offered_raw.error()));
  if (!*offered_raw) return std::optional<ClipboardData>();
  // The offer is an array of 4-byte atoms: 24 bytes give 6 entries, and the division drops an
  // incomplete one at the end. Copying the bytes avoids reading them through a pointer of another
  // type.
  std::vector<xcb_atom_t> offered((*offered_raw)->size() / sizeof(xcb_atom_t));
  std::memcpy(offered.data(), (*offered_raw)->data(), offered.size() * sizeof(xcb_atom_t));
  auto wanted = intern_atoms(d.c, types);
  for (size_t i = 0; i < types.size(); ++i) {
    if (wanted[i] == XCB_ATOM_NONE || std::find(offered.begin(), offered.end(), wanted[i]) == offered.end()) continue;
    auto bytes = convert(d, wanted[i], max_bytes);
    if (!bytes) return err(std::move(bytes.error()));
    // An owner may list a type and still refuse to convert it; the next wanted type is tried then.
    if (!*bytes) continue;
    return std::optional(ClipboardData{types[i], std::move(**bytes)});
  }
  return std::optional<ClipboardData>();
}

}  // namespace vorn::base::platform
