#include "platform/identity/helper_identity_store.h"


#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/translation.h"
#include "base/console.h"
#include "base/secret.h"
#include "base/text.h"
#include "platform/identity/store_answers.h"
#include "platform/identity/store_channel.h"
#include "platform/identity/store_protocol.h"

namespace zavivede::platform {

using store::Frame;
using store::IdentityName;
using store::Kind;
using store::Writer;

namespace {

using Clock = std::chrono::steady_clock;

// A call made again after its helper's end left a module out, at most this
// many times: each time one more module is out.
constexpr int kRetries = 4;

}  // namespace

struct HelperIdentityStore::Core {
  HelperStoreOptions options;
  std::mutex starting;  // one helper started at a time
  mutable std::mutex lock;
  std::shared_ptr<StoreChannel> channel;
  std::filesystem::path dir;  // the running helper's database
  // The running helper, once its mark said it holds no token: its marks are
  // then the database files' alone, which the agent takes itself.
  std::shared_ptr<StoreChannel> filesOnly;
  uint64_t instances = 0;
  std::map<std::string, size_t> faults;  // by library
  std::vector<LeftOutModule> leftOut;
  bool stopped = false;
  Clock::time_point endBy = Clock::time_point::max();

  struct Answer {
    std::vector<Frame> frames;
    std::shared_ptr<StoreChannel> channel;
  };

  explicit Core(HelperStoreOptions given) : options(std::move(given)) {}

  size_t leftOutCount() const {
    std::lock_guard guard(lock);
    return leftOut.size();
  }

  // Counts an ended helper against the modules that were running, once.
  void account(StoreChannel& ended) {
    auto end = ended.takeEnd();
    if (!end || end->quit) return;
    std::vector<std::string> lines{_f("{}; another starts at the next call", describeEnd(*end))};
    {
      std::lock_guard guard(lock);
      for (const ModuleAtWork& running : end->running) {
        // The names come from the helper: a stranger's, kept within the
        // bound of a database's list.
        if (!faults.contains(running.module.library) && faults.size() >= store::kModulesBound) continue;
        size_t& count = faults[running.module.library];
        ++count;
        bool out = std::ranges::find(leftOut, running.module.library,
                                     [](const LeftOutModule& m) { return m.module.library; }) != leftOut.end();
        if (out || count < options.faultsToLeaveOut) continue;
        std::string why =
            count == 1 ? _f("the certificate store's helper ended ({}) while it was {}", end->how,
                            moduleStepText(running.step))
                       : _f("the certificate store's helper ended {} times while it ran, the last time ({}) "
                            "while it was {}",
                            count, end->how, moduleStepText(running.step));
        lines.push_back(_f("Token module \"{}\" ({}) is left out: {}; its tokens are not listed, the other "
                           "identities are served",
                           printable(running.module.name), printable(running.module.library), why));
        leftOut.push_back({running.module, std::move(why)});
      }
    }
    for (const auto& line : lines) console::log(line);
  }

  // The helper running now, started when there is none.
  Result<std::shared_ptr<StoreChannel>> running() {
    {
      std::lock_guard guard(lock);
      if (stopped) return fail(ErrorKind::cancelled, "The certificate store is closed: the agent quits");
      if (channel && !channel->over()) return channel;
    }
    std::lock_guard start(starting);
    std::shared_ptr<StoreChannel> old;
    std::vector<std::string> leave;
    Clock::time_point by;
    {
      std::lock_guard guard(lock);
      if (stopped) return fail(ErrorKind::cancelled, "The certificate store is closed: the agent quits");
      if (channel && !channel->over()) return channel;
      // No helper is started for a call that could not wait for it anyway.
      if (Clock::now() >= endBy) return fail(ErrorKind::cancelled, "The certificate store is closed: the agent quits");
      old = std::move(channel);
      for (const auto& out : leftOut) leave.push_back(out.module.library);
      by = endBy;
    }
    if (old) {
      // An end no call saw (the helper died between calls): reaped now.
      old->stop();
      account(*old);
      old.reset();
    }
    auto dir = options.locate ? options.locate() : Result<std::filesystem::path>(fail("No database folder"));
    if (!dir) return std::unexpected(dir.error().prefixed("The certificate store cannot be found: "));
    auto started = startHelper(options.program, options.arguments);
    if (!started) return std::unexpected(started.error().prefixed("The certificate store's helper cannot start: "));
    uint64_t instance;
    {
      std::lock_guard guard(lock);
      instance = ++instances;
    }
    auto fresh = std::make_shared<StoreChannel>(std::move(*started), options.step, instance);
    if (by != Clock::time_point::max()) fresh->endCallsBy(by);

    Writer setup;
    setup.u8(store::kVersion).text(dir->string()).u32(static_cast<uint32_t>(leave.size()));
    for (const auto& library : leave) setup.text(library);
    auto answer = fresh->call(Kind::setup, setup.body());
    if (!answer) {
      fresh->stop();
      account(*fresh);
      return std::unexpected(answer.error().prefixed("The certificate store's helper cannot start: "));
    }
    if (answer->back().kind == Kind::failed) {
      auto message = store::readFailure(answer->back().body);
      if (!message) fresh->refuse("a failure that does not read");
      fresh->stop();
      if (!message) {
        account(*fresh);
        return fail("The certificate store's helper cannot start: it does not speak the agent's language");
      }
      return fail("The certificate store's helper cannot start: " + printable(*message));
    }
    if (auto greeting = store::readGreeting(answer->back().body); !greeting) {
      fresh->refuse(greeting.error().message);
      fresh->stop();
      account(*fresh);
      return fail("The certificate store's helper cannot start: it does not speak the agent's language");
    }
    std::lock_guard guard(lock);
    if (stopped) {
      fresh->stop();
      return fail(ErrorKind::cancelled, "The certificate store is closed: the agent quits");
    }
    // The agent may have begun to quit while this helper started: its calls
    // end by the same time as every other's.
    if (endBy != by) fresh->endCallsBy(endBy);
    channel = fresh;
    this->dir = *dir;
    return fresh;
  }

  // One call, made again when the helper's end left a module out.
  Result<Answer> call(Kind kind, std::span<const uint8_t> body, bool again) {
    for (int attempt = 0;; ++attempt) {
      size_t outBefore = leftOutCount();
      auto channel = running();
      if (!channel) return std::unexpected(channel.error());
      auto frames = (*channel)->call(kind, body);
      if (frames) {
        if (frames->back().kind == Kind::failed) {
          auto message = store::readFailure(frames->back().body);
          if (!message) return refuse(**channel, "a failure that does not read");
          return fail(printable(*message));
        }
        return Answer{std::move(*frames), *channel};
      }
      account(**channel);
      if (!again || attempt >= kRetries || leftOutCount() == outBefore) return std::unexpected(frames.error());
    }
  }

  // Ends a helper whose answer does not read as it must.
  static std::unexpected<Error> refuse(StoreChannel& channel, const std::string& reason) {
    channel.refuse(reason);
    return fail(ErrorKind::input, "The certificate store's helper answered what it may not: " + printable(reason));
  }
};

namespace {

using Core = HelperIdentityStore::Core;

// Reads the one answer frame of a call, or ends the helper that sent what
// does not read.
template <typename Read>
auto readAnswer(const Core::Answer& answer, Read read) -> decltype(read(answer.frames.back().body)) {
  auto value = read(answer.frames.back().body);
  if (!value) return Core::refuse(*answer.channel, value.error().message);
  return value;
}

class HelperKey : public SigningKey {
 public:
  HelperKey(std::shared_ptr<Core> core, IdentityName name, KeyKind kind)
      : core_(std::move(core)), name_(std::move(name)), kind_(kind) {}

  KeyKind kind() const override { return kind_; }

  Result<std::vector<uint8_t>> sign(HashKind hash, std::span<const uint8_t> digest) const override {
    DigestToSign one{hash, std::vector<uint8_t>(digest.begin(), digest.end())};
    auto signatures = *signElsewhere(std::span(&one, 1));
    if (!signatures) return std::unexpected(signatures.error());
    return std::move(signatures->front());
  }

  // The whole batch in one call: the helper signs it on its own threads.
  std::optional<Result<Signatures>> signElsewhere(std::span<const DigestToSign> digests) const override {
    if (digests.size() > store::kDigestsBound) {
      return fail(ErrorKind::bound, fmt::format("A batch of {} digests passes the store's bound of {}", digests.size(),
                                                store::kDigestsBound));
    }
    Writer request;
    request.name(name_).u32(static_cast<uint32_t>(digests.size()));
    for (const DigestToSign& digest : digests) {
      if (digest.digest.size() > store::kDigestBound) return fail(ErrorKind::bound, "A digest longer than any hash's");
      request.u8(static_cast<uint8_t>(digest.hash)).bytes(digest.digest);
    }
    auto answer = core_->call(Kind::sign, request.body(), true);
    if (!answer) return std::unexpected(answer.error());
    return readAnswer(*answer, [&](std::span<const uint8_t> body) { return store::readSignatures(body, digests.size()); });
  }

 private:
  std::shared_ptr<Core> core_;
  IdentityName name_;
  KeyKind kind_;
};

class HelperIdentity : public Identity {
 public:
  HelperIdentity(std::shared_ptr<Core> core, std::vector<uint8_t> der, IdentityName name, TokenPlace listed,
                 KeyKind kind)
      : core_(std::move(core)), der_(std::move(der)), name_(std::move(name)), listed_(listed), kind_(kind) {}

  // An identity of the user's database is never on a token; one on a token
  // is asked afresh, as its token may have been logged in meanwhile.
  TokenPlace place() const override {
    if (!listed_.onToken) return listed_;
    Writer request;
    request.name(name_);
    auto answer = core_->call(Kind::place, request.body(), true);
    if (answer) {
      if (auto place = readAnswer(*answer, store::readPlaced)) return *place;
    }
    // Unknown: published as needing its PIN, which a login then presents.
    TokenPlace place = listed_;
    place.needsLogin = true;
    return place;
  }

  Result<TokenLogin> logIn(std::string_view pin) const override {
    if (!listed_.onToken) return fail("The identity is not on a token");
    if (pin.size() > store::kPinBound) return fail(ErrorKind::bound, "The PIN is longer than any token takes");
    Writer request;
    // All the room it takes, so that no copy of the PIN is left behind in
    // memory given back while the body grows.
    request.body().reserve(64 + pin.size());
    request.name(name_).text(pin);
    // A PIN is not presented twice: a wrong one counts towards locking the
    // token.
    auto answer = core_->call(Kind::login, request.body(), false);
    wipeContents(request.body());
    if (!answer) return std::unexpected(answer.error());
    auto already = readAnswer(*answer, store::readLoggedIn);
    if (!already) return std::unexpected(already.error());
    return *already ? TokenLogin::AlreadyLoggedIn : TokenLogin::LoggedIn;
  }

  Result<std::vector<uint8_t>> certificate() const override { return der_; }

  KeyKind keyKind() const override { return kind_; }

  // The key stays in the helper: this is its name, with the kind its
  // certificate's public key says (as the helper listed it). The helper
  // fetches the key with the first signature, as the system fetches a
  // token's key behind a macOS key reference, so that a transaction costs
  // one exchange; a key that cannot be fetched fails that signature.
  Result<std::unique_ptr<SigningKey>> privateKey() const override {
    return std::make_unique<HelperKey>(core_, name_, kind_);
  }

 private:
  std::shared_ptr<Core> core_;
  std::vector<uint8_t> der_;
  IdentityName name_;
  TokenPlace listed_;
  KeyKind kind_;
};

}  // namespace

HelperIdentityStore::HelperIdentityStore(HelperStoreOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

HelperIdentityStore::~HelperIdentityStore() { stop(); }

Result<std::vector<std::unique_ptr<Identity>>> HelperIdentityStore::identities() {
  auto answer = core_->call(Kind::list, {}, true);
  if (!answer) return std::unexpected(answer.error());
  std::vector<std::unique_ptr<Identity>> identities;
  std::map<std::vector<uint8_t>, uint32_t> seen;
  for (size_t i = 0; i + 1 < answer->frames.size(); ++i) {
    auto listed = store::readListedIdentity(answer->frames[i].body);
    if (!listed) return Core::refuse(*answer->channel, listed.error().message);
    // Named as the helper names it: by its certificate, and how many with
    // the same came before it.
    auto hash = store::certificateHash(listed->der);
    uint32_t ordinal = seen[hash]++;
    identities.push_back(std::make_unique<HelperIdentity>(core_, std::move(listed->der),
                                                          IdentityName{std::move(hash), ordinal}, listed->place,
                                                          listed->kind));
  }
  auto count = readAnswer(*answer, store::readListed);
  if (!count) return std::unexpected(count.error());
  if (*count != identities.size()) {
    return Core::refuse(*answer->channel, fmt::format("{} identities said, {} sent", *count, identities.size()));
  }
  return identities;
}

std::optional<uint64_t> HelperIdentityStore::changeMark() {
  // Every transaction asks for the mark first: without tokens it costs the
  // agent three stat calls and no exchange with the helper.
  std::shared_ptr<StoreChannel> local;
  std::filesystem::path dir;
  {
    std::lock_guard guard(core_->lock);
    if (core_->filesOnly && core_->filesOnly == core_->channel && !core_->channel->over()) {
      local = core_->channel;
      dir = core_->dir;
    }
  }
  if (local) {
    uint64_t mark = databaseFilesMark(dir);
    mixIntoMark(mark, local->instance());
    return mark;
  }
  auto answer = core_->call(Kind::mark, {}, true);
  if (!answer) return std::nullopt;
  auto mark = readAnswer(*answer, store::readMarked);
  if (!mark || !mark->has) return std::nullopt;
  if (!mark->tokens) {
    std::lock_guard guard(core_->lock);
    if (core_->channel == answer->channel) core_->filesOnly = answer->channel;
  }
  // Another helper never logged a token in, and may have left a module out.
  uint64_t combined = mark->value;
  mixIntoMark(combined, answer->channel->instance());
  return combined;
}

Result<std::vector<ModuleState>> HelperIdentityStore::modules() {
  auto answer = core_->call(Kind::modules, {}, true);
  if (!answer) return std::unexpected(answer.error());
  return readAnswer(*answer, store::readModuleFacts);
}

std::vector<LeftOutModule> HelperIdentityStore::leftOut() const {
  std::lock_guard guard(core_->lock);
  return core_->leftOut;
}

std::optional<pid_t> HelperIdentityStore::helperPid() const {
  std::lock_guard guard(core_->lock);
  if (!core_->channel || core_->channel->over()) return std::nullopt;
  return core_->channel->pid();
}

void HelperIdentityStore::endCallsBy(Clock::time_point when) {
  std::shared_ptr<StoreChannel> channel;
  {
    std::lock_guard guard(core_->lock);
    core_->endBy = std::min(core_->endBy, when);
    channel = core_->channel;
  }
  if (channel) channel->endCallsBy(when);
}

void HelperIdentityStore::stop() {
  // A helper being started now is stopped by its starter, which sees this.
  std::shared_ptr<StoreChannel> channel;
  {
    std::lock_guard guard(core_->lock);
    core_->stopped = true;
    channel = std::move(core_->channel);
  }
  if (channel) channel->stop();
}

HelperStoreOptions userStoreOptions(const std::optional<Environment>& environment, size_t faultsToLeaveOut) {
  HelperStoreOptions options;
  options.locate = [environment]() -> Result<std::filesystem::path> {
    return userNssDatabaseDir(environment ? *environment : Environment::process());
  };
  options.faultsToLeaveOut = faultsToLeaveOut;
  // find() answers a view into the environment: it has to outlive the parse.
  const Environment read = environment ? *environment : Environment::process();
  if (auto value = read.find("ZV_STORE_STEP_MS")) {
    unsigned milliseconds = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), milliseconds);
    if (error == std::errc() && end == value->data() + value->size() && milliseconds > 0) {
      options.step = std::chrono::milliseconds(milliseconds);
    }
  }
  return options;
}

std::shared_ptr<HelperIdentityStore> makeUserIdentityStore(const std::optional<Environment>& environment,
                                                           size_t faultsToLeaveOut) {
  return std::make_shared<HelperIdentityStore>(userStoreOptions(environment, faultsToLeaveOut));
}

}  // namespace zavivede::platform
