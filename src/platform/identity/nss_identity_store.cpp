#include "platform/identity/nss_identity_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cert.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <prprf.h>
#include <secerr.h>
#include <secmod.h>
#include <secoid.h>
// Declared without C linkage of its own.
extern "C" {
#include <utilpars.h>
}


#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/translation.h"
#include "base/console.h"
#include "base/owned.h"
#include "base/secret.h"

namespace zavivede::platform {
namespace {

std::string nssError(std::string_view step) {
  PRErrorCode code = PR_GetError();
  const char* text = code != 0 ? PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT) : nullptr;
  if (code == 0) return std::string(step);
  return fmt::format("{}: {} ({})", step, text && *text ? text : "NSS error", code);
}

// Never asks anyone: the agent runs without a terminal and must not block on a
// token's password. A key behind a password is simply not available.
char* noPassword(PK11SlotInfo*, PRBool, void*) { return nullptr; }

// Keeps NSS open; the last holder's release shuts it down.
class NssLease {
 public:
  NssLease() = default;
  ~NssLease();
  NssLease(const NssLease&) = delete;
  NssLease& operator=(const NssLease&) = delete;
};

// One entry of the database's module list, as pkcs11.txt keeps it.
struct ModuleEntry {
  RegisteredModule module;
  std::string parameters;
  std::string nssFlags;
};

// The modules the user registered in the database's module list
// (pkcs11.txt), in its order; NSS's own module has no library and is not
// one of them.
std::vector<ModuleEntry> registeredModules(const std::filesystem::path& dir) {
  std::vector<ModuleEntry> modules;
  std::ifstream in(dir / "pkcs11.txt");
  std::string line;
  ModuleEntry entry;
  auto flush = [&] {
    if (!entry.module.library.empty()) modules.push_back(std::move(entry));
    entry = ModuleEntry();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("library=")) {
      flush();
      entry.module.library = line.substr(8);
    } else if (line.starts_with("name=")) {
      entry.module.name = line.substr(5);
    } else if (line.starts_with("parameters=")) {
      entry.parameters = line.substr(11);
    } else if (line.starts_with("NSS=")) {
      entry.nssFlags = line.substr(4);
    }
  }
  flush();
  return modules;
}

// A registered module as this process's NSS holds it.
struct LoadedModule {
  ModuleState state;
  SECMODModule* module = nullptr;  // a reference of ours while loaded
};

void tell(const ModuleWatch& watch, const RegisteredModule* module, ModuleStep step) {
  if (watch) watch(module, step);
}

// The one NSS of the process. Open and shut down under one lock, so a store
// being opened never meets one being shut down; the shutdown happens only when
// no NSS object handed out is left. It stays process-wide where every other
// service has an owner: NSS keeps its modules, slots and database in state of
// its own, one per process (NSS_InitContext shares it), so two owners could
// only meet in it; the store helper's process is the one that opens it.
class NssRuntime {
 public:
  static NssRuntime& instance() {
    // Never destroyed: a handler still running at exit may hold a lease.
    static auto* runtime = new NssRuntime;
    return *runtime;
  }

  // Opens the database without its module list, then loads the modules of
  // that list one by one, but those left out, telling the watch before each.
  Result<std::shared_ptr<NssLease>> open(const std::filesystem::path& databaseDir, const NssStoreOptions& options,
                                         const ModuleWatch& watch) {
    std::lock_guard guard(lock_);
    std::string dir = databaseDir.string();
    if (leases_ > 0) {
      if (dir != dir_) return fail(fmt::format("NSS is already open on the database in {}", dir_));
      ++leases_;
      return std::make_shared<NssLease>();
    }
    std::string config = "sql:" + dir;
    // Read-only: the user's files are never written. NSS would load every
    // module of the list inside its own initialisation, where none can be
    // told apart or left out: they are loaded here instead.
    NSSInitContext* context = NSS_InitContext(config.c_str(), "", "", "", nullptr,
                                              NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB);
    if (!context) return fail(nssError(fmt::format("Cannot open the NSS database in {}", dir)));
    PK11_SetPasswordFunc(noPassword);
    context_ = context;
    dir_ = std::move(dir);
    leases_ = 1;
    modules_.clear();
    for (ModuleEntry& entry : registeredModules(databaseDir)) {
      LoadedModule loaded;
      loaded.state.module = entry.module;
      if (std::ranges::find(options.leaveOut, entry.module.library) != options.leaveOut.end()) {
        loaded.state.kind = ModuleState::Kind::leftOut;
      } else {
        load(entry, loaded, options, watch);
      }
      modules_.push_back(std::move(loaded));
    }
    return std::make_shared<NssLease>();
  }

  void release() {
    std::lock_guard guard(lock_);
    if (leases_ == 0 || --leases_ > 0) return;
    // Every certificate, key and list has been released by now, so NSS can
    // close its database; should it still refuse, it stays open harmlessly.
    for (LoadedModule& loaded : modules_) {
      if (!loaded.module) continue;
      SECMOD_UnloadUserModule(loaded.module);
      SECMOD_DestroyModule(loaded.module);
    }
    modules_.clear();
    if (NSS_ShutdownContext(context_) == SECSuccess) context_ = nullptr;
    dir_.clear();
  }

  // The registered module behind an NSS module of this runtime.
  std::optional<RegisteredModule> registeredFor(const SECMODModule* module) {
    std::lock_guard guard(lock_);
    for (const LoadedModule& loaded : modules_) {
      if (loaded.module && loaded.module == module) return loaded.state.module;
    }
    return std::nullopt;
  }

  // The modules loaded, each with its NSS module, held for as long as the
  // caller keeps the lease it opened with.
  std::vector<std::pair<RegisteredModule, SECMODModule*>> loaded() {
    std::lock_guard guard(lock_);
    std::vector<std::pair<RegisteredModule, SECMODModule*>> all;
    for (const LoadedModule& loaded : modules_) {
      if (loaded.module) all.emplace_back(loaded.state.module, loaded.module);
    }
    return all;
  }

  std::vector<ModuleState> states() {
    std::lock_guard guard(lock_);
    std::vector<ModuleState> all;
    for (const LoadedModule& loaded : modules_) all.push_back(loaded.state);
    return all;
  }

  void countTokens(const RegisteredModule& module, size_t tokens) {
    std::lock_guard guard(lock_);
    for (LoadedModule& loaded : modules_) {
      if (loaded.state.module == module) loaded.state.tokens = tokens;
    }
  }

 private:
  static void load(const ModuleEntry& entry, LoadedModule& loaded, const NssStoreOptions& options,
                   const ModuleWatch& watch) {
    // The entry's values go into a module line quoted by NSS itself, so that
    // nothing in a name or a path can change what the line says.
    std::string library = entry.module.library, name = entry.module.name;
    std::string parameters = entry.parameters, flags = entry.nssFlags;
    char* moduleLine = NSSUTIL_MkModuleSpec(library.data(), name.data(), parameters.empty() ? nullptr : parameters.data(),
                                            flags.empty() ? nullptr : flags.data());
    if (!moduleLine) {
      loaded.state.kind = ModuleState::Kind::notLoaded;
      loaded.state.detail = "its entry cannot be read";
    } else {
      tell(watch, &entry.module, ModuleStep::loading);
      SECMODModule* module = SECMOD_LoadUserModule(moduleLine, nullptr, PR_FALSE);
      bool ready = module && module->loaded;
      std::string why = ready ? std::string() : nssError("NSS cannot load it");
      tell(watch, nullptr, ModuleStep::loading);
      PR_smprintf_free(moduleLine);
      if (ready) {
        loaded.module = module;
        loaded.state.kind = ModuleState::Kind::loaded;
        return;
      }
      loaded.state.kind = ModuleState::Kind::notLoaded;
      loaded.state.detail = std::move(why);
      if (module) SECMOD_DestroyModule(module);
    }
    std::string line = _f("Token module \"{}\" ({}) could not be loaded: its tokens are not listed",
                          entry.module.name, entry.module.library);
    if (options.log) {
      options.log(line);
    } else {
      console::log(line);
    }
  }

  std::mutex lock_;
  NSSInitContext* context_ = nullptr;
  std::string dir_;
  size_t leases_ = 0;
  std::vector<LoadedModule> modules_;
};

NssLease::~NssLease() { NssRuntime::instance().release(); }

using Lease = std::shared_ptr<NssLease>;

// A slot of a module the user registered, not NSS's own database.
bool onToken(PK11SlotInfo* slot) { return slot && !PK11_IsInternal(slot) && !PK11_IsInternalKeySlot(slot); }

// The registered module whose code runs for a slot; none for NSS's own.
std::optional<RegisteredModule> moduleOfSlot(PK11SlotInfo* slot) {
  if (!onToken(slot)) return std::nullopt;
  return NssRuntime::instance().registeredFor(PK11_GetModule(slot));
}

SECOidTag hashOid(HashKind hash) {
  switch (hash) {
    case HashKind::Sha1: return SEC_OID_SHA1;
    case HashKind::Sha224: return SEC_OID_SHA224;
    case HashKind::Sha256: return SEC_OID_SHA256;
    case HashKind::Sha384: return SEC_OID_SHA384;
    case HashKind::Sha512: return SEC_OID_SHA512;
  }
  return SEC_OID_UNKNOWN;
}

// An NSS-allocated item's data, freed when the owner goes away.
struct ItemData {
  SECItem item{siBuffer, nullptr, 0};
  ~ItemData() { SECITEM_FreeItem(&item, PR_FALSE); }
};

using KeyHandle = std::shared_ptr<SECKEYPrivateKey>;

class NssKey : public SigningKey {
 public:
  NssKey(Lease lease, SECKEYPrivateKey* key) : lease_(std::move(lease)), key_(key, SECKEY_DestroyPrivateKey) {}
  // The key goes before the lease that keeps NSS open.
  ~NssKey() override { key_.reset(); }

  KeyKind kind() const override {
    switch (SECKEY_GetPrivateKeyType(current().get())) {
      case rsaKey: return KeyKind::Rsa;
      case ecKey: return KeyKind::Ec;
      default: return KeyKind::Other;
    }
  }

  Result<std::vector<uint8_t>> sign(HashKind hash, std::span<const uint8_t> digest) const override {
    KeyHandle key = forSigning();
    KeyKind keyKind = kind();
    if (keyKind == KeyKind::Other) return fail("Unsupported key type");
    if (auto checked = checkDigestLength(hash, digest); !checked) return std::unexpected(checked.error());
    SECItem input{siBuffer, const_cast<unsigned char*>(digest.data()), static_cast<unsigned int>(digest.size())};
    if (keyKind == KeyKind::Rsa) {
      // Forms the DigestInfo of the hash around the digest, then PKCS#1 v1.5.
      ItemData signature;
      if (SGN_Digest(key.get(), hashOid(hash), &signature.item, &input) != SECSuccess) {
        return fail(nssError("RSA signing failed"));
      }
      return std::vector<uint8_t>(signature.item.data, signature.item.data + signature.item.len);
    }
    // ECDSA through the token gives r and s side by side; callers get DER.
    int length = PK11_SignatureLen(key.get());
    if (length <= 0) return fail(nssError("Cannot size the ECDSA signature"));
    std::vector<unsigned char> raw(static_cast<size_t>(length));
    SECItem rawItem{siBuffer, raw.data(), static_cast<unsigned int>(raw.size())};
    if (PK11_Sign(key.get(), &rawItem, &input) != SECSuccess) return fail(nssError("ECDSA signing failed"));
    ItemData der;
    if (DSAU_EncodeDerSigWithLen(&der.item, &rawItem, rawItem.len) != SECSuccess) {
      return fail(nssError("Cannot encode the ECDSA signature"));
    }
    return std::vector<uint8_t>(der.item.data, der.item.data + der.item.len);
  }

  // A batch long enough for the copy gets it before its first signature.
  void expectSignatures(size_t count) const override {
    if (count <= kSignaturesBeforeCopy) return;
    std::lock_guard guard(lock_);
    signatures_ = std::max(signatures_, kSignaturesBeforeCopy);
  }

  // NSS gives every signature a session of its own when the token lets it
  // open one, so threads share this handle. A token that holds one session
  // at a time, or a module that is not thread-safe, is used under NSS's lock
  // of the slot: threads would only wait for each other there.
  size_t parallelSignatures() const override {
    PK11SlotInfo* slot = current()->pkcs11Slot;
    SECMODModule* module = PK11_GetModule(slot);
    if (!module || !module->isThreadSafe) return 1;
    CK_TOKEN_INFO info{};
    if (PK11_GetTokenInfo(slot, &info) != SECSuccess) return 1;
    if (info.ulMaxSessionCount == CK_EFFECTIVELY_INFINITE || info.ulMaxSessionCount == CK_UNAVAILABLE_INFORMATION) {
      return kAnyNumberOfSignatures;
    }
    return static_cast<size_t>(info.ulMaxSessionCount);
  }

 private:
  // Signing with the key as the database holds it reads the key back from the
  // database every time. Past a few signatures a copy among the token's session
  // objects pays off: it stays inside NSS and goes with this handle, and is
  // read from the database once. Short batches, the usual case, skip the copy.
  static constexpr size_t kSignaturesBeforeCopy = 3;

  KeyHandle current() const {
    std::lock_guard guard(lock_);
    return key_;
  }

  // One thread makes the copy; threads signing the same batch meanwhile go
  // on with the key as it is rather than wait for it.
  KeyHandle forSigning() const {
    std::unique_lock guard(lock_);
    if (copied_ || ++signatures_ <= kSignaturesBeforeCopy) return key_;
    copied_ = true;
    KeyHandle original = key_;
    guard.unlock();
    SECKEYPrivateKey* copy = PK11_CopyTokenPrivKeyToSessionPrivKey(original->pkcs11Slot, original.get());
    guard.lock();
    if (copy) key_ = KeyHandle(copy, SECKEY_DestroyPrivateKey);
    return key_;
  }

  Lease lease_;
  mutable std::mutex lock_;
  mutable KeyHandle key_;
  mutable size_t signatures_ = 0;
  mutable bool copied_ = false;
};

class NssIdentity : public Identity {
 public:
  NssIdentity(Lease lease, CERTCertificate* certificate)
      : lease_(std::move(lease)), certificate_(certificate) {}

  std::optional<RegisteredModule> module() const { return moduleOfSlot(certificate_->slot); }

  // From the certificate NSS has read already.
  KeyKind keyKind() const override {
    switch (SECOID_GetAlgorithmTag(&certificate_->subjectPublicKeyInfo.algorithm)) {
      case SEC_OID_PKCS1_RSA_ENCRYPTION:
      case SEC_OID_PKCS1_RSA_PSS_SIGNATURE: return KeyKind::Rsa;
      case SEC_OID_ANSIX962_EC_PUBLIC_KEY: return KeyKind::Ec;
      default: return KeyKind::Other;
    }
  }

  Result<std::vector<uint8_t>> certificate() const override {
    const SECItem& der = certificate_->derCert;
    if (!der.data || der.len == 0) return fail("The certificate has no DER encoding");
    return std::vector<uint8_t>(der.data, der.data + der.len);
  }

  TokenPlace place() const override {
    PK11SlotInfo* slot = certificate_->slot;
    if (!onToken(slot)) return {};
    return TokenPlace{
        .onToken = true,
        .slot = static_cast<int64_t>(PK11_GetSlotID(slot)),
        .needsLogin = PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr),
    };
  }

  Result<TokenLogin> logIn(std::string_view pin) const override {
    PK11SlotInfo* slot = certificate_->slot;
    if (!onToken(slot)) return fail("The identity is not on a token");
    if (!PK11_NeedLogin(slot) || PK11_IsLoggedIn(slot, nullptr)) return TokenLogin::AlreadyLoggedIn;
    // NSS wants the PIN as a C string; the copy is wiped once presented.
    Secret secret(pin);
    SECStatus status = PK11_CheckUserPassword(slot, secret.c_str());
    if (status != SECSuccess) return fail(nssError("The token refused the PIN"));
    return TokenLogin::LoggedIn;
  }

  Result<std::unique_ptr<SigningKey>> privateKey() const override {
    SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(certificate_.get(), nullptr);
    if (!key) {
      PK11SlotInfo* slot = certificate_->slot;
      if (onToken(slot) && PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr)) {
        return fail(fmt::format("Cannot fetch the private key: the token \"{}\" is not logged in (its PIN comes with a login)",
                                PK11_GetTokenName(slot)));
      }
      if (PR_GetError() == SEC_ERROR_BAD_PASSWORD) {
        return fail("Cannot fetch the private key: the database is protected by a password, which the agent never asks for");
      }
      return fail(nssError("Cannot fetch the private key"));
    }
    return std::make_unique<NssKey>(lease_, key);
  }

 private:
  Lease lease_;
  Owned<CERTCertificate, CERT_DestroyCertificate> certificate_;
};

Result<std::vector<std::unique_ptr<Identity>>> listIdentities(const Lease& lease, const ModuleWatch& watch) {
  auto modules = NssRuntime::instance().loaded();
  // NSS lists every token in one call. Each module's tokens are read on
  // their own first, so that a module that fails while its objects are
  // searched does so with its name told; the listing then finds them read.
  for (const auto& [module, nss] : modules) {
    tell(watch, &module, ModuleStep::listing);
    for (int i = 0; i < nss->slotCount; ++i) {
      PK11SlotInfo* slot = nss->slots[i];
      if (!slot || !PK11_IsPresent(slot)) continue;
      Owned<CERTCertList, CERT_DestroyCertList> own(PK11_ListCertsInSlot(slot));
    }
  }
  // With a single module, whatever module code runs now is its own.
  tell(watch, modules.size() == 1 ? &modules.front().first : nullptr, ModuleStep::listing);
  Owned<CERTCertList, CERT_DestroyCertList> list(PK11_ListCerts(PK11CertListUserUnique, nullptr));
  std::vector<std::unique_ptr<Identity>> identities;
  if (list) {
    for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
         node = CERT_LIST_NEXT(node)) {
      // NSS keeps the certificates of a token pulled out of its reader in its
      // cache: they would be listed with a key that is no longer there.
      if (onToken(node->cert->slot) && !PK11_IsPresent(node->cert->slot)) continue;
      identities.push_back(std::make_unique<NssIdentity>(lease, CERT_DupCertificate(node->cert)));
    }
  }
  tell(watch, nullptr, ModuleStep::listing);
  if (!list) return fail(nssError("Cannot list the NSS certificates"));
  return identities;
}

bool databaseExists(const std::filesystem::path& dir) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(dir / "cert9.db", ignored);
}

// A token of a module the user registered, present now.
struct TokenSeen {
  std::string name;
  int series = 0;
};

// The tokens present in the slots of the user's modules, by module and slot.
std::map<std::string, TokenSeen> presentTokens(const ModuleWatch& watch) {
  std::map<std::string, TokenSeen> tokens;
  for (const auto& [module, nss] : NssRuntime::instance().loaded()) {
    tell(watch, &module, ModuleStep::asking);
    size_t present = 0;
    for (int i = 0; i < nss->slotCount; ++i) {
      PK11SlotInfo* slot = nss->slots[i];
      if (!slot || !PK11_IsPresent(slot)) continue;
      ++present;
      std::string key = fmt::format("{}/{}", nss->moduleID, PK11_GetSlotID(slot));
      tokens.emplace(std::move(key), TokenSeen{PK11_GetTokenName(slot), PK11_GetSlotSeries(slot)});
    }
    tell(watch, nullptr, ModuleStep::asking);
    NssRuntime::instance().countTokens(module, present);
  }
  return tokens;
}

}  // namespace

struct NssIdentityStore::State {
  std::mutex lock;
  Locator locate;
  Options options;
  std::filesystem::path dir;
  Lease lease;  // set once NSS is open for this store
  std::map<std::string, TokenSeen> tokens;  // present at the last look

  // The open NSS; none while the folder has no database. A module that hangs
  // while it is loaded holds the caller, and every other one behind it.
  Result<std::optional<Lease>> open(const ModuleWatch& watch) {
    std::lock_guard guard(lock);
    if (lease) return lease;
    auto located = locate();
    if (!located) return std::unexpected(located.error());
    // No database yet: no identities. The user may create one later (by
    // importing a certificate in the browser), so look again next time.
    if (!databaseExists(*located)) return std::optional<Lease>();
    auto opened = NssRuntime::instance().open(*located, options, watch);
    if (!opened) return std::unexpected(opened.error());
    dir = *located;
    lease = *opened;
    return lease;
  }

  void log(std::string_view line) const {
    if (options.log) {
      options.log(line);
    } else {
      console::log(line);
    }
  }

  // The tokens present now; logs the ones gone since the last look.
  std::map<std::string, TokenSeen> lookAtTokens(const ModuleWatch& watch) {
    auto now = presentTokens(watch);
    std::lock_guard guard(lock);
    for (const auto& [key, token] : tokens) {
      if (!now.contains(key)) log(_f("Token \"{}\" removed: its identities are no longer listed", token.name));
    }
    tokens = now;
    return now;
  }
};

NssIdentityStore::NssIdentityStore(std::filesystem::path databaseDir, Options options)
    : NssIdentityStore(Locator([dir = std::move(databaseDir)]() -> Result<std::filesystem::path> { return dir; }),
                       std::move(options)) {}

NssIdentityStore::NssIdentityStore(Locator locate, Options options) : state_(std::make_unique<State>()) {
  state_->locate = std::move(locate);
  state_->options = std::move(options);
}

NssIdentityStore::~NssIdentityStore() = default;

Result<std::vector<std::unique_ptr<Identity>>> NssIdentityStore::identities(const ModuleWatch& watch) {
  auto lease = state_->open(watch);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) return std::vector<std::unique_ptr<Identity>>{};
  state_->lookAtTokens(watch);
  return listIdentities(**lease, watch);
}

void mixIntoMark(uint64_t& mark, uint64_t value) {
  // FNV-1a over the value's bytes: any change of any part changes the mark.
  for (int i = 0; i < 8; ++i) {
    mark ^= (value >> (8 * i)) & 0xff;
    mark *= 0x100000001b3ULL;
  }
}

namespace {

void mixFile(uint64_t& mark, const std::filesystem::path& file) {
  struct stat facts{};
  if (::stat(file.c_str(), &facts) != 0) {
    mixIntoMark(mark, 0);
    return;
  }
  mixIntoMark(mark, static_cast<uint64_t>(facts.st_ino));
  mixIntoMark(mark, static_cast<uint64_t>(facts.st_size));
  mixIntoMark(mark, static_cast<uint64_t>(facts.st_mtim.tv_sec) * 1000000000ULL +
                        static_cast<uint64_t>(facts.st_mtim.tv_nsec));
  mixIntoMark(mark, static_cast<uint64_t>(facts.st_ctim.tv_sec) * 1000000000ULL +
                        static_cast<uint64_t>(facts.st_ctim.tv_nsec));
}

}  // namespace

uint64_t databaseFilesMark(const std::filesystem::path& databaseDir) {
  uint64_t mark = 0xcbf29ce484222325ULL;
  for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt"}) mixFile(mark, databaseDir / file);
  return mark;
}

bool NssIdentityStore::tokensInMark() const { return !NssRuntime::instance().loaded().empty(); }

namespace {

// The certificate objects on the tokens present now, each one's bytes mixed
// into the mark. A card that stays in its reader while another program
// writes a certificate onto it or deletes one changes neither the database
// files nor the slot's series: only its objects say so. A token holds a
// handful of certificates, and the search goes to the module itself (NSS's
// own lists of a token's certificates may be of an earlier look).
void mixTokenCertificates(uint64_t& mark, const ModuleWatch& watch) {
  for (const auto& [module, nss] : NssRuntime::instance().loaded()) {
    tell(watch, &module, ModuleStep::listing);
    for (int i = 0; i < nss->slotCount; ++i) {
      PK11SlotInfo* slot = nss->slots[i];
      if (!slot || !PK11_IsPresent(slot)) continue;
      PK11GenericObject* objects = PK11_FindGenericObjects(slot, CKO_CERTIFICATE);
      size_t count = 0;
      for (PK11GenericObject* object = objects; object; object = PK11_GetNextGenericObject(object)) {
        ++count;
        ItemData value;
        if (PK11_ReadRawAttribute(PK11_TypeGeneric, object, CKA_VALUE, &value.item) != SECSuccess) continue;
        for (unsigned j = 0; j < value.item.len; ++j) mixIntoMark(mark, value.item.data[j]);
      }
      mixIntoMark(mark, count);
      if (objects) PK11_DestroyGenericObjects(objects);
    }
  }
  tell(watch, nullptr, ModuleStep::listing);
}

}  // namespace

std::optional<uint64_t> NssIdentityStore::changeMark(const ModuleWatch& watch) {
  std::filesystem::path dir;
  bool open = false;
  {
    std::lock_guard guard(state_->lock);
    dir = state_->dir;
    open = state_->lease != nullptr;
  }
  // Not open yet (no database): every listing looks afresh until it is.
  if (!open) return std::nullopt;
  uint64_t mark = databaseFilesMark(dir);
  for (const auto& [key, token] : state_->lookAtTokens(watch)) {
    for (char c : key) mixIntoMark(mark, static_cast<unsigned char>(c));
    mixIntoMark(mark, static_cast<uint64_t>(token.series));
  }
  mixTokenCertificates(mark, watch);
  return mark;
}

std::vector<ModuleState> NssIdentityStore::modules(const ModuleWatch& watch) {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->lease) return {};
  }
  // Counts the tokens present now.
  state_->lookAtTokens(watch);
  return NssRuntime::instance().states();
}

std::optional<RegisteredModule> NssIdentityStore::moduleOf(const Identity& identity) const {
  auto* own = dynamic_cast<const NssIdentity*>(&identity);
  return own ? own->module() : std::nullopt;
}

std::string_view moduleStepText(ModuleStep step) {
  switch (step) {
    // TRANSLATORS: what a token module was doing, in "while it was loading".
    case ModuleStep::loading: return _("loading");
    case ModuleStep::listing: return _("listing its objects");
    case ModuleStep::asking: return _("telling about its tokens");
    case ModuleStep::signing: return _("signing digests");
    case ModuleStep::loggingIn: return _("logging in");
  }
  return _("running");
}

Result<std::filesystem::path> userNssDatabaseDir(const Environment& environment) {
  std::string home;
  if (auto value = environment.find("HOME"); value && !value->empty()) {
    home = std::string(*value);
  } else {
    struct passwd entry{};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
      return fail("Cannot find the home folder: HOME is not set");
    }
    home = found->pw_dir;
  }
  return std::filesystem::path(home) / ".pki" / "nssdb";
}

}  // namespace zavivede::platform
