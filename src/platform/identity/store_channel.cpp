#include "platform/identity/store_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/translation.h"
#include "base/console.h"
#include "base/text.h"

namespace zavivede::platform {
namespace {

using store::Frame;
using store::Kind;

using Clock = std::chrono::steady_clock;

// Lines a helper may add to the log in its life: a helper that floods the
// log is heard no further.
constexpr size_t kLogLinesBound = 256;

// How long the call that reads a helper's end waits for the killed helper to
// end before it leaves it to the system.
constexpr std::chrono::milliseconds kReapWait{2000};

std::string moduleText(const RegisteredModule& module) {
  return _f("token module \"{}\" ({})", printable(module.name), printable(module.library));
}

}  // namespace

std::string describeEnd(const HelperEnd& end) {
  if (end.running.empty()) return _f("The certificate store's helper ended ({})", end.how);
  std::string text = _f("The certificate store's helper ended ({}) while {} was {}", end.how,
                        moduleText(end.running[0].module), moduleStepText(end.running[0].step));
  for (size_t i = 1; i < end.running.size(); ++i) {
    text += _f(", and {} was {}", moduleText(end.running[i].module), moduleStepText(end.running[i].step));
  }
  return text;
}

namespace {

// A helper the agent ended as it quits cut the call short; any other end is
// a fault of the helper's.
std::unexpected<Error> endedWith(const HelperEnd& end) {
  return fail(end.quit ? ErrorKind::cancelled : ErrorKind::other, describeEnd(end));
}

}  // namespace

struct StoreChannel::Pending {
  Kind request{};
  std::vector<Frame> frames;
  bool done = false;
  Clock::time_point lastWord;
  std::optional<ModuleAtWork> module;
  size_t identities = 0;
  size_t listingBytes = 0;
  std::condition_variable changed;
};

StoreChannel::StoreChannel(StartedHelper helper, std::chrono::milliseconds step, uint64_t instance)
    : step_(step), instance_(instance), pid_(helper.process.pid()), socket_(std::move(helper.socket)),
      process_(std::move(helper.process)) {
  // A helper that stops reading holds a request being sent no longer than a
  // step, and one that stops inside a frame holds its reader no longer.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(step_.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(step_.count() % 1000 * 1000);
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

StoreChannel::~StoreChannel() { stop(); }

void StoreChannel::stop() {
  std::unique_lock guard(lock_);
  if (!cause_ && !ended_) {
    if (process_.ended()) {
      // It died while no call waited: its end is told as it was.
      ::shutdown(socket_.get(), SHUT_RDWR);
    } else {
      endLocked(HelperEnd{.how = _("the agent no longer needs it"), .quit = true, .running = {}});
    }
  }
  // The socket was shut: whoever reads next meets its end at once.
  while (!ended_) {
    if (!reading_) {
      readOne(guard, Clock::now() + std::chrono::seconds(1));
    } else {
      endedChanged_.wait_for(guard, std::chrono::milliseconds(500));
    }
  }
}

bool StoreChannel::over() const {
  std::lock_guard guard(lock_);
  return cause_.has_value() || ended_ || process_.ended();
}

std::optional<HelperEnd> StoreChannel::takeEnd() {
  std::lock_guard guard(lock_);
  if (!ended_ || endTaken_) return std::nullopt;
  endTaken_ = true;
  return end_;
}

void StoreChannel::endCallsBy(Clock::time_point when) {
  std::lock_guard guard(lock_);
  endBy_ = std::min(endBy_, when);
  for (auto& [call, pending] : pending_) pending->changed.notify_all();
  // The call that reads waits for the helper until its own time: it is told
  // to look again.
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void StoreChannel::refuse(const std::string& reason) {
  std::lock_guard guard(lock_);
  if (cause_ || ended_) return;
  endLocked(HelperEnd{.how = _f("it answered what it may not: {}", printable(reason)), .quit = false, .running = runningLocked()});
}

std::vector<ModuleAtWork> StoreChannel::runningLocked() const {
  std::vector<ModuleAtWork> running;
  for (const auto& [call, pending] : pending_) {
    if (!pending->module) continue;
    if (std::ranges::find(running, pending->module->module, &ModuleAtWork::module) == running.end()) {
      running.push_back(*pending->module);
    }
  }
  return running;
}

void StoreChannel::endLocked(HelperEnd cause) {
  cause_ = std::move(cause);
  process_.kill();
  // The reader may wait on a socket that a helper stuck in the kernel never
  // closes.
  ::shutdown(socket_.get(), SHUT_RDWR);
  for (auto& [call, pending] : pending_) pending->changed.notify_all();
}

void StoreChannel::handOnLocked() {
  if (reading_) return;
  for (auto& [call, pending] : pending_) {
    if (pending->done) continue;
    pending->changed.notify_all();
    return;
  }
}

Result<std::vector<Frame>> StoreChannel::call(Kind kind, std::span<const uint8_t> body) {
  auto pending = std::make_shared<Pending>();
  pending->request = kind;
  pending->lastWord = Clock::now();
  uint32_t id = 0;
  {
    std::lock_guard guard(lock_);
    if (ended_) return endedWith(*end_);
    if (cause_) return endedWith(*cause_);
    id = nextCall_++;
    pending_[id] = pending;
  }
  std::expected<void, store::SendEnd> sent;
  {
    std::lock_guard writing(writing_);
    sent = store::sendFrame(socket_.get(), kind, id, body);
  }
  std::unique_lock guard(lock_);
  if (!sent && sent.error() == store::SendEnd::tooLarge) {
    pending_.erase(id);
    return fail(ErrorKind::bound, "The request passes what the certificate store's helper takes");
  }
  // A helper that is gone shows its end to the reader; one that does not take
  // the request in within a step is one that hangs.
  if (!sent && sent.error() == store::SendEnd::timedOut && !cause_ && !ended_) {
    endLocked(HelperEnd{.how = _f("it did not take a request in for {} ms", step_.count()),
                        .quit = false,
                        .running = runningLocked()});
  }
  while (!pending->done && !ended_) {
    Clock::time_point deadline = std::min(pending->lastWord + step_, endBy_);
    // A helper whose end is being read ended as it did, whatever time it is.
    bool ending = cause_.has_value() || finishing_;
    if (!ending && Clock::now() >= deadline) {
      if (deadline == endBy_) {
        endLocked(HelperEnd{.how = _("the agent quits"), .quit = true, .running = {}});
      } else {
        std::vector<ModuleAtWork> running;
        if (pending->module) running.push_back(*pending->module);
        endLocked(HelperEnd{.how = _f("it did not answer for {} ms", step_.count()),
                            .quit = false,
                            .running = std::move(running)});
      }
      continue;
    }
    // Once the helper is being ended, its end is read at once.
    Clock::time_point until = ending ? Clock::now() + std::chrono::seconds(1) : deadline;
    if (!reading_) {
      readOne(guard, until);
    } else {
      pending->changed.wait_until(guard, until);
    }
  }
  pending_.erase(id);
  handOnLocked();
  if (pending->done) return std::move(pending->frames);
  return endedWith(*end_);
}

void StoreChannel::readOne(std::unique_lock<std::mutex>& guard, Clock::time_point until) {
  reading_ = true;
  guard.unlock();
  std::optional<Frame> frame;
  std::optional<store::ReadFailure> end;
  try {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(watched, wake_ ? 2 : 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000)));
    if (ready > 0 && watched[1].revents != 0) {
      uint64_t drained;
      (void)!::read(wake_.get(), &drained, sizeof drained);
    }
    if (ready > 0 && watched[0].revents != 0) {
      auto read = store::readFrame(socket_.get(), true);
      if (read) {
        frame = std::move(*read);
      } else {
        end = read.error();
      }
    }
  } catch (const std::exception& error) {
    end = store::ReadFailure{store::ReadEnd::refused, fmt::format("a frame that could not be taken in: {}", error.what())};
  }
  std::vector<std::string> lines;
  guard.lock();
  reading_ = false;
  if (frame && (cause_ || ended_)) {
    // The helper is being ended: what it sent before it was is read only to
    // reach its end, never taken, so that no call is answered by a helper
    // that already answered what it may not.
  } else if (frame) {
    if (auto refusal = take(*frame, lines)) {
      endLocked(HelperEnd{.how = _f("it answered what it may not: {}", printable(*refusal)),
                          .quit = false,
                          .running = runningLocked()});
    }
  } else if (end) {
    if (!cause_ && end->end == store::ReadEnd::refused) {
      endLocked(HelperEnd{.how = _f("it answered what it may not: {}", printable(end->reason)),
                          .quit = false,
                          .running = runningLocked()});
    } else if (!cause_ && end->end == store::ReadEnd::stalled) {
      endLocked(HelperEnd{.how = _f("it stopped inside a frame for {} ms", step_.count()),
                          .quit = false,
                          .running = runningLocked()});
    }
    finish(guard);
  }
  if (!lines.empty()) {
    guard.unlock();
    for (const auto& line : lines) console::log(line);
    guard.lock();
  }
}

void StoreChannel::finish(std::unique_lock<std::mutex>& guard) {
  if (ended_) return;
  std::vector<ModuleAtWork> running = runningLocked();
  process_.kill();
  ::shutdown(socket_.get(), SHUT_RDWR);
  // Nobody reads meanwhile: the end is this reader's to tell.
  reading_ = true;
  finishing_ = true;
  guard.unlock();
  std::string how = process_.reap(kReapWait);
  guard.lock();
  reading_ = false;
  end_ = cause_ ? *cause_ : HelperEnd{.how = how, .quit = false, .running = std::move(running)};
  ended_ = true;
  for (auto& [call, pending] : pending_) pending->changed.notify_all();
  endedChanged_.notify_all();
}

std::optional<std::string> StoreChannel::take(Frame& frame, std::vector<std::string>& lines) {
  if (frame.kind == Kind::log) {
    store::Reader in(frame.body);
    std::string line = in.text(store::kMessageBound);
    if (auto read = in.finish(); !read) return "a log line that does not read: " + read.error().message;
    if (frame.call != 0) return "a log line for a call";
    if (++logLines_ <= kLogLinesBound) lines.push_back(printable(line));
    if (logLines_ == kLogLinesBound + 1) lines.push_back(_("The certificate store's helper logs too much: it is heard no further"));
    return std::nullopt;
  }
  auto found = pending_.find(frame.call);
  if (found == pending_.end()) return fmt::format("a frame for call {}, which does not wait", frame.call);
  Pending& pending = *found->second;
  bool ends = false;
  if (!store::answers(pending.request, frame.kind, ends) || pending.done) {
    return fmt::format("a frame of kind {} for a request of kind {}", static_cast<int>(frame.kind),
                       static_cast<int>(pending.request));
  }
  pending.lastWord = Clock::now();
  switch (frame.kind) {
    case Kind::note: {
      store::Reader in(frame.body);
      uint8_t step = in.u8();
      RegisteredModule module{in.text(store::kNameBound), in.text(store::kPathBound)};
      if (step > static_cast<uint8_t>(ModuleStep::loggingIn)) in.refuse("a note of an unknown step");
      if (auto read = in.finish(); !read) return "a note that does not read: " + read.error().message;
      if (step == 0) {
        pending.module.reset();
      } else {
        pending.module = ModuleAtWork{std::move(module), static_cast<ModuleStep>(step)};
      }
      return std::nullopt;
    }
    case Kind::progress: return std::nullopt;
    case Kind::identity:
      if (++pending.identities > store::kIdentitiesBound) return "more identities than a listing may hold";
      if (!store::fitsListing(pending.listingBytes, frame.body.size())) return "a listing past its bound of bytes";
      pending.listingBytes += frame.body.size();
      break;
    default: break;
  }
  pending.frames.push_back(std::move(frame));
  if (ends) {
    pending.done = true;
    pending.changed.notify_all();
  }
  return std::nullopt;
}

}  // namespace zavivede::platform
