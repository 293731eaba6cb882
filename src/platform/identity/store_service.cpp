#include "platform/identity/store_service.h"

#include <sys/prctl.h>
#include <unistd.h>


#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/secret.h"
#include "base/translation.h"
#include "base/worker_pool.h"
#include "platform/identity/batch_signer.h"
#include "platform/identity/nss_identity_store.h"
#include "platform/identity/store_protocol.h"

namespace zavivede::platform {
namespace {

using store::Frame;
using store::IdentityName;
using store::Kind;
using store::Reader;
using store::Writer;

// A request waits for a module's lock held by a call that hangs: each one
// takes a thread until the agent ends the process. As many as the agent has
// workers.
constexpr size_t kThreads = 256;

// A batch says that it goes on at most this often.
constexpr std::chrono::milliseconds kProgressEvery{100};

std::string_view bounded(std::string_view text, size_t bound) { return text.substr(0, bound); }

// The text of a failed call, within its bound.
std::vector<uint8_t> failure(std::string_view message) {
  Writer out;
  out.text(bounded(message, store::kMessageBound));
  return std::move(out.body());
}

class Service {
 public:
  explicit Service(int socket) : socket_(socket), workers_(kThreads) {}

  void run() {
    auto first = store::readFrame(socket_, false);
    if (!first) return;
    if (first->kind != Kind::setup) {
      send(Kind::failed, first->call, failure("The first request is not the setup"));
      return;
    }
    if (!setUp(*first)) return;
    workers_.post([this] { readNext(); });
    // The readers end the process once the agent has gone.
    for (;;) ::pause();
  }

 private:
  // Reads requests and serves them on this thread. A request that may take
  // its time (a listing, a module's code, a long batch) first gives the
  // reading to another thread, so that it holds no other request; one that
  // is quick is served before the next is read, as waking another thread
  // would cost it more than it takes.
  void readNext() {
    for (;;) {
      auto frame = store::readFrame(socket_, false);
      if (!frame) ::_exit(0);
      if (frame->kind == Kind::setup) {
        send(Kind::failed, frame->call, failure("The store is set up already"));
        continue;
      }
      if (quick(*frame)) {
        serve(std::move(*frame));
        continue;
      }
      workers_.post([this] { readNext(); });
      serve(std::move(*frame));
      return;
    }
  }

  // A short batch with a key of the user's database: signed in a few
  // milliseconds at most, with no module's code.
  bool quick(const Frame& request) {
    if (request.kind != Kind::sign) return false;
    Reader in(request.body);
    IdentityName name = in.name();
    size_t count = in.count(store::kDigestsBound, 1 + 4);
    if (count >= kFewestDigestsToShare) return false;
    std::shared_ptr<const Identity> identity;
    {
      std::lock_guard guard(lock_);
      for (const Listed& entry : latest_) {
        if (entry.name == name) identity = entry.identity;
      }
    }
    return identity && !store_->moduleOf(*identity);
  }

  using NameKey = std::pair<std::vector<uint8_t>, uint32_t>;

  struct Listed {
    IdentityName name;
    std::shared_ptr<const Identity> identity;
  };

  struct KeptKey {
    std::shared_ptr<const SigningKey> key;
    std::optional<RegisteredModule> module;  // whose token holds it
  };

  bool setUp(const Frame& frame) {
    Reader in(frame.body);
    uint8_t version = in.u8();
    std::string dir = in.text(store::kPathBound);
    NssStoreOptions options;
    size_t leftOut = in.count(store::kModulesBound, 4);
    for (size_t i = 0; i < leftOut; ++i) options.leaveOut.push_back(in.text(store::kPathBound));
    if (auto read = in.finish(); !read) {
      send(Kind::failed, frame.call, failure("The setup does not read: " + read.error().message));
      return false;
    }
    if (version != store::kVersion) {
      send(Kind::failed, frame.call,
           failure(_f("The helper speaks version {}, not {}", store::kVersion, version)));
      return false;
    }
    options.log = [this](std::string_view line) {
      Writer out;
      out.text(bounded(line, store::kMessageBound));
      send(Kind::log, 0, out.body());
    };
    store_ = std::make_unique<NssIdentityStore>(std::filesystem::path(dir), std::move(options));
    Writer out;
    out.u8(store::kVersion);
    send(Kind::ready, frame.call, out.body());
    return true;
  }

  // The agent reads every frame; one that cannot be written means it is gone.
  void send(Kind kind, uint32_t call, const std::vector<uint8_t>& body) {
    std::lock_guard guard(writing_);
    auto sent = store::sendFrame(socket_, kind, call, body);
    if (sent) return;
    if (sent.error() == store::SendEnd::tooLarge) {
      auto message = failure("The answer passes what the agent takes");
      if (store::sendFrame(socket_, Kind::failed, call, message)) return;
    }
    ::_exit(0);
  }

  void note(uint32_t call, const RegisteredModule* module, ModuleStep step) {
    Writer out;
    out.u8(module ? static_cast<uint8_t>(step) : 0);
    out.text(module ? bounded(module->name, store::kNameBound) : "");
    out.text(module ? bounded(module->library, store::kPathBound) : "");
    send(Kind::note, call, out.body());
  }

  ModuleWatch watchFor(uint32_t call) {
    return [this, call](const RegisteredModule* module, ModuleStep step) { note(call, module, step); };
  }

  void serve(Frame request) noexcept {
    try {
      switch (request.kind) {
        case Kind::mark: return mark(request.call);
        case Kind::list: return list(request.call);
        case Kind::place: return place(request);
        case Kind::sign: return sign(request);
        case Kind::login: return login(request);
        case Kind::modules: return modules(request.call);
        default: return send(Kind::failed, request.call, failure("An unknown request"));
      }
    } catch (const std::exception& error) {
      send(Kind::failed, request.call, failure(_f("The store failed: {}", error.what())));
    } catch (...) {
      send(Kind::failed, request.call, failure("The store failed"));
    }
  }

  void mark(uint32_t call) {
    auto mark = store_->changeMark(watchFor(call));
    Writer out;
    out.flag(mark.has_value()).u64(mark.value_or(0)).flag(mark && store_->tokensInMark());
    send(Kind::marked, call, out.body());
  }

  // Where the identity's key lives, with the module told: asking a token
  // whether it is logged in is a call into its module.
  TokenPlace placeOf(uint32_t call, const Identity& identity) {
    auto module = store_->moduleOf(identity);
    if (!module) return identity.place();
    note(call, &*module, ModuleStep::asking);
    TokenPlace place = identity.place();
    note(call, nullptr, ModuleStep::asking);
    return place;
  }

  // Lists the store afresh and keeps the listing, named as the agent names it.
  Result<std::vector<Listed>> relist(uint32_t call) {
    auto identities = store_->identities(watchFor(call));
    if (!identities) return std::unexpected(identities.error());
    std::vector<Listed> listed;
    std::map<std::vector<uint8_t>, uint32_t> seen;
    for (auto& identity : *identities) {
      auto der = identity->certificate();
      if (!der || der->size() > store::kCertificateBound) continue;
      auto hash = store::certificateHash(*der);
      uint32_t ordinal = seen[hash]++;
      listed.push_back({IdentityName{std::move(hash), ordinal}, std::shared_ptr<const Identity>(std::move(identity))});
    }
    // The store changed: a token put back in has keys the kept ones are not.
    std::map<NameKey, KeptKey> replaced;
    {
      std::lock_guard guard(lock_);
      latest_ = listed;
      replaced.swap(keys_);
    }
    for (auto& [name, kept] : replaced) {
      // Letting a token's key go is a call into its module.
      if (kept.module) note(call, &*kept.module, ModuleStep::asking);
      kept.key.reset();
      if (kept.module) note(call, nullptr, ModuleStep::asking);
    }
    return listed;
  }

  void list(uint32_t call) {
    auto listed = relist(call);
    if (!listed) return send(Kind::failed, call, failure(listed.error().message));
    // A listing stops at both of the agent's bounds, the count and the bytes:
    // past either the agent ends the helper, and every listing after would
    // end its helper the same way, leaving the user no identity at all.
    uint32_t sent = 0;
    size_t bytes = 0;
    for (const Listed& entry : *listed) {
      if (sent == store::kIdentitiesBound) break;
      auto der = entry.identity->certificate();
      if (!der) continue;
      TokenPlace place = placeOf(call, *entry.identity);
      Writer out;
      out.bytes(*der).flag(place.onToken).i64(place.slot).flag(place.needsLogin);
      out.u8(static_cast<uint8_t>(entry.identity->keyKind()));
      if (!store::fitsListing(bytes, out.body().size())) break;
      bytes += out.body().size();
      send(Kind::identity, call, out.body());
      ++sent;
    }
    Writer out;
    out.u32(sent);
    send(Kind::listed, call, out.body());
  }

  // The identity of the latest listing with that name; a name the listing
  // lacks lists the store once more (a certificate imported meanwhile).
  std::shared_ptr<const Identity> find(uint32_t call, const IdentityName& name) {
    auto lookup = [&](const std::vector<Listed>& listed) -> std::shared_ptr<const Identity> {
      for (const Listed& entry : listed) {
        if (entry.name == name) return entry.identity;
      }
      return nullptr;
    };
    {
      std::lock_guard guard(lock_);
      if (auto found = lookup(latest_)) return found;
    }
    auto listed = relist(call);
    return listed ? lookup(*listed) : nullptr;
  }

  void place(const Frame& request) {
    Reader in(request.body);
    IdentityName name = in.name();
    if (auto read = in.finish(); !read) return send(Kind::failed, request.call, failure(read.error().message));
    auto identity = find(request.call, name);
    if (!identity) return send(Kind::failed, request.call, failure("The identity is no longer in the store"));
    TokenPlace place = placeOf(request.call, *identity);
    Writer out;
    out.flag(place.onToken).i64(place.slot).flag(place.needsLogin);
    send(Kind::placed, request.call, out.body());
  }

  // The identity's key as kept since it was fetched, or fetched now and kept
  // for the signatures that follow.
  Result<std::shared_ptr<const SigningKey>> keyOf(uint32_t call, const IdentityName& name, const Identity& identity,
                                                  const std::optional<RegisteredModule>& module) {
    NameKey keyName{name.hash, name.ordinal};
    {
      std::lock_guard guard(lock_);
      if (auto kept = keys_.find(keyName); kept != keys_.end()) return kept->second.key;
    }
    if (module) note(call, &*module, ModuleStep::asking);
    auto fetched = identity.privateKey();
    if (module) note(call, nullptr, ModuleStep::asking);
    if (!fetched) return std::unexpected(fetched.error());
    std::shared_ptr<const SigningKey> key(std::move(*fetched));
    std::lock_guard guard(lock_);
    keys_[keyName] = KeptKey{key, module};
    return key;
  }

  void forgetKey(const IdentityName& name) {
    std::lock_guard guard(lock_);
    keys_.erase(NameKey{name.hash, name.ordinal});
  }

  void sign(const Frame& request) {
    Reader in(request.body);
    IdentityName name = in.name();
    size_t count = in.count(store::kDigestsBound, 1 + 4);
    std::vector<DigestToSign> digests;
    digests.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      uint8_t hash = in.u8();
      if (hash > static_cast<uint8_t>(HashKind::Sha512)) in.refuse("an unknown hash");
      digests.push_back({static_cast<HashKind>(hash), in.bytes(store::kDigestBound)});
    }
    if (auto read = in.finish(); !read) return send(Kind::failed, request.call, failure(read.error().message));
    auto identity = find(request.call, name);
    if (!identity) return send(Kind::failed, request.call, failure("The identity is no longer in the store"));
    auto module = store_->moduleOf(*identity);
    auto key = keyOf(request.call, name, *identity, module);
    if (!key) return send(Kind::failed, request.call, failure(key.error().message));

    SigningThreads threads = threads_;
    auto told = std::make_shared<std::pair<std::mutex, std::chrono::steady_clock::time_point>>();
    threads.onSigned = [this, told, call = request.call] {
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard guard(told->first);
        if (now - told->second < kProgressEvery) return;
        told->second = now;
      }
      send(Kind::progress, call, {});
    };
    if (module) note(request.call, &*module, ModuleStep::signing);
    auto signatures = signBatch(**key, digests, threads);
    if (module) note(request.call, nullptr, ModuleStep::signing);
    if (!signatures) {
      // The key may have gone with its token's login: fetched afresh next time.
      forgetKey(name);
      return send(Kind::failed, request.call, failure(signatures.error().message));
    }
    Writer out;
    out.u32(static_cast<uint32_t>(signatures->size()));
    for (const auto& signature : *signatures) {
      if (signature.size() > store::kSignatureBound) {
        return send(Kind::failed, request.call, failure("A signature passes what the agent takes"));
      }
      out.bytes(signature);
    }
    send(Kind::signatures, request.call, out.body());
  }

  void login(Frame& request) {
    Reader in(request.body);
    IdentityName name = in.name();
    // The PIN's one copy, wiped as it goes, and the frame it came in wiped
    // once read.
    Secret pin = in.secret(store::kPinBound);
    auto read = in.finish();
    wipeContents(request.body);
    if (!read) return send(Kind::failed, request.call, failure(read.error().message));
    auto identity = find(request.call, name);
    if (!identity) return send(Kind::failed, request.call, failure("The identity is no longer in the store"));
    auto module = store_->moduleOf(*identity);
    if (module) note(request.call, &*module, ModuleStep::loggingIn);
    auto login = identity->logIn(pin.view());
    pin.clear();
    if (module) note(request.call, nullptr, ModuleStep::loggingIn);
    if (!login) return send(Kind::failed, request.call, failure(login.error().message));
    Writer out;
    out.flag(*login == TokenLogin::AlreadyLoggedIn);
    send(Kind::loggedIn, request.call, out.body());
  }

  void modules(uint32_t call) {
    auto states = store_->modules(watchFor(call));
    Writer out;
    out.u32(static_cast<uint32_t>(std::min(states.size(), store::kModulesBound)));
    for (size_t i = 0; i < states.size() && i < store::kModulesBound; ++i) {
      const ModuleState& state = states[i];
      out.text(bounded(state.module.name, store::kNameBound));
      out.text(bounded(state.module.library, store::kPathBound));
      out.u8(static_cast<uint8_t>(state.kind));
      out.text(bounded(state.detail, store::kMessageBound));
      out.u32(static_cast<uint32_t>(state.tokens));
    }
    send(Kind::moduleFacts, call, out.body());
  }

  const int socket_;
  std::mutex writing_;
  std::unique_ptr<NssIdentityStore> store_;
  SigningPool signing_;
  // Taken once, as the agent takes its own: ZV_SIGNING_THREADS is read when
  // the helper starts.
  const SigningThreads threads_ = signing_.threads();
  WorkerPool workers_;
  std::mutex lock_;
  std::vector<Listed> latest_;
  std::map<NameKey, KeptKey> keys_;
};

}  // namespace

void serveStore(int socket) {
  ::prctl(PR_SET_NAME, "zavivede-store", 0, 0, 0);
  // The terminal's signals are meant for the agent, which ends the helper
  // itself; a write to a socket the agent closed must fail, not kill.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Never destroyed: the process ends with _exit, and threads stuck in a
  // module may use it until then.
  Service service(socket);
  service.run();
  ::_exit(0);
}

}  // namespace zavivede::platform
