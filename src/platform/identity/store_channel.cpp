#include "platform/identity/store_channel.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "base/threads.h"

namespace zavivede::platform {
namespace {

using store::Frame;
using store::Kind;

using Clock = std::chrono::steady_clock;

// Lines a helper may add to the log in its life: a helper that floods the
// log is heard no further.
constexpr size_t kLogLinesBound = 256;

// How long the reader waits for a killed helper to end before it leaves it
// to the system.
constexpr std::chrono::milliseconds kReapWait{2000};

std::string moduleText(const RegisteredModule& module) {
  return fmt::format("token module \"{}\" ({})", printable(module.name), printable(module.library));
}

}  // namespace

std::string describeEnd(const HelperEnd& end) {
  std::string text = fmt::format("The certificate store's helper ended ({})", end.how);
  for (size_t i = 0; i < end.running.size(); ++i) {
    text += i == 0 ? " while " : ", and ";
    text += fmt::format("{} was {}", moduleText(end.running[i].module), moduleStepText(end.running[i].step));
  }
  return text;
}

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
  // step either.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(step_.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(step_.count() % 1000 * 1000);
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  reader_ = std::thread([this] { readLoop(); });
}

StoreChannel::~StoreChannel() { stop(); }

void StoreChannel::stop() {
  {
    std::lock_guard guard(lock_);
    if (!cause_ && !ended_) endLocked(HelperEnd{.how = "the agent no longer needs it", .quit = true, .running = {}});
  }
  if (reader_.joinable()) reader_.join();
}

bool StoreChannel::over() const {
  std::lock_guard guard(lock_);
  return cause_.has_value() || ended_;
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
}

void StoreChannel::refuse(const std::string& reason) {
  std::lock_guard guard(lock_);
  if (cause_ || ended_) return;
  endLocked(HelperEnd{.how = "it answered what it may not: " + printable(reason), .quit = false, .running = runningLocked()});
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
}

Result<std::vector<Frame>> StoreChannel::call(Kind kind, std::span<const uint8_t> body) {
  auto pending = std::make_shared<Pending>();
  pending->request = kind;
  pending->lastWord = Clock::now();
  uint32_t id = 0;
  {
    std::lock_guard guard(lock_);
    if (ended_) return fail(describeEnd(*end_));
    if (cause_) return fail(describeEnd(*cause_));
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
    return fail("The request passes what the certificate store's helper takes");
  }
  // A helper that is gone makes its reader see the end; one that does not
  // take the request in within a step is one that hangs.
  if (!sent && sent.error() == store::SendEnd::timedOut && !cause_ && !ended_) {
    endLocked(HelperEnd{.how = fmt::format("it did not take a request in for {} ms", step_.count()),
                        .quit = false,
                        .running = runningLocked()});
  }
  while (!pending->done && !ended_) {
    if (cause_) {
      // Killed: the reader reaps it and tells every call.
      pending->changed.wait_for(guard, std::chrono::milliseconds(500));
      continue;
    }
    Clock::time_point deadline = std::min(pending->lastWord + step_, endBy_);
    if (Clock::now() >= deadline) {
      if (deadline == endBy_) {
        endLocked(HelperEnd{.how = "the agent quits", .quit = true, .running = {}});
      } else {
        std::vector<ModuleAtWork> running;
        if (pending->module) running.push_back(*pending->module);
        endLocked(HelperEnd{.how = fmt::format("it did not answer for {} ms", step_.count()),
                            .quit = false,
                            .running = std::move(running)});
      }
      continue;
    }
    pending->changed.wait_until(guard, deadline);
  }
  pending_.erase(id);
  if (pending->done) return std::move(pending->frames);
  return fail(describeEnd(*end_));
}

std::optional<std::string> StoreChannel::take(Frame& frame, std::vector<std::string>& lines) {
  if (frame.kind == Kind::log) {
    store::Reader in(frame.body);
    std::string line = in.text(store::kMessageBound);
    if (auto read = in.finish(); !read) return "a log line that does not read: " + read.error().message;
    if (frame.call != 0) return "a log line for a call";
    if (++logLines_ <= kLogLinesBound) lines.push_back(printable(line));
    if (logLines_ == kLogLinesBound + 1) lines.push_back("The certificate store's helper logs too much: it is heard no further");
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
      pending.listingBytes += frame.body.size();
      if (pending.listingBytes > store::kListingBytesBound) return "a listing past its bound of bytes";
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

void StoreChannel::readLoop() noexcept {
  std::optional<std::string> refusal;
  runGuarded("store helper", [&] {
    for (;;) {
      auto frame = store::readFrame(socket_.get(), true);
      if (!frame) {
        if (frame.error().end == store::ReadEnd::refused) refusal = frame.error().reason;
        return;
      }
      std::vector<std::string> lines;
      {
        std::lock_guard guard(lock_);
        refusal = take(*frame, lines);
      }
      for (const auto& line : lines) console::log(line);
      if (refusal) return;
    }
  });
  std::vector<ModuleAtWork> running;
  {
    std::lock_guard guard(lock_);
    running = runningLocked();
  }
  process_.kill();
  ::shutdown(socket_.get(), SHUT_RDWR);
  std::string how = process_.reap(kReapWait);
  std::lock_guard guard(lock_);
  if (cause_) {
    end_ = *cause_;
  } else if (refusal) {
    end_ = HelperEnd{.how = "it answered what it may not: " + printable(*refusal), .quit = false, .running = running};
  } else {
    end_ = HelperEnd{.how = how, .quit = false, .running = running};
  }
  ended_ = true;
  for (auto& [call, pending] : pending_) pending->changed.notify_all();
}

}  // namespace zavivede::platform
