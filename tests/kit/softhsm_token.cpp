/*
 * Gives tests a real SoftHSM2 module with ready-made tokens, and a wrapper that counts and fails
 * chosen PKCS#11 calls. The tokens are prepared once per process in a master folder; each fixture
 * then copies that folder, points the module at the copy and initialises it, which is much less
 * work than creating the objects again. Certificates are generated once and looked up by label, so
 * what a test expects and what the token holds are the same bytes. The module and its
 * configuration variable belong to the whole process, so one user must finalise before the next
 * initialises.
 */
#include "kit/softhsm_token.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/handles.h"
#include "kit/modules/softhsm.h"
#include "platform/pkcs11/pkcs11_error.h"

namespace zavivede::testing {
namespace {

namespace fs = std::filesystem;

// SoftHSM2 writes a file per object and rewrites it on every change; on a
// busy disk preparing the tokens took seconds, in memory it takes milliseconds.
fs::path scratchBase() {
  std::error_code error;
  fs::path shm("/dev/shm");
  // An error while looking at the folder counts as "not a directory" and leads to the ordinary
  // temporary folder.
  if (fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0) return shm;
  return fs::temp_directory_path();
}

}  // namespace

// A fresh folder for token files, removed with its content by its owner.
class TokenDir {
 public:
  TokenDir() {
    std::string pattern = (scratchBase() / "zavivede-softhsm-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so path_ may be set only after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TokenDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TokenDir(const TokenDir&) = delete;
  TokenDir& operator=(const TokenDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void checkPkcs11(CK_RV rv, std::string_view what) {
  if (rv != CKR_OK) throw std::runtime_error(fmt::format("{}: {}", what, platform::pkcs11ErrorText(rv)));
}

namespace {

// The module is loaded once and stays loaded; instances initialise and
// finalise it around their own copy of the tokens.
CK_FUNCTION_LIST_PTR loadModule() {
  // If the initialiser throws, the static stays unset and the next call tries again. The library
  // handle is never closed, because the returned function list points into the library.
  static CK_FUNCTION_LIST_PTR module = [] {
    void* library = ::dlopen(kSoftHsmLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      throw std::runtime_error(fmt::format("cannot load {} (install softhsm2: scripts/deps.sh): {}", kSoftHsmLibrary,
                                           ::dlerror()));
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    if (!getFunctionList) throw std::runtime_error("C_GetFunctionList missing from the SoftHSM2 module");
    CK_FUNCTION_LIST_PTR list = nullptr;
    checkPkcs11(getFunctionList(&list), "C_GetFunctionList");
    return list;
  }();
  return module;
}

// Points SoftHSM2 at a token folder of our own. Must happen before
// C_Initialize, which reads the configuration.
void initialiseOn(const fs::path& dir) {
  // In a fixture the folder already exists, copied from the master; create_directories accepts
  // that.
  fs::create_directories(dir / "tokens");
  fs::path conf = dir / "softhsm2.conf";
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // on disk before C_Initialize reads it.
  std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string() << "\n"
                      << "objectstore.backend = file\n"
                      << "log.level = ERROR\n"
                      << "slots.removable = false\n";
  ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  CK_C_INITIALIZE_ARGS args{};
  // Lets the module use the system's own locks, which PKCS#11 requires to be asked for when
  // several threads may call it.
  args.flags = CKF_OS_LOCKING_OK;
  checkPkcs11(loadModule()->C_Initialize(&args), "C_Initialize");
}

std::string padded(std::string_view label) {
  std::string out(label);
  // PKCS#11 token labels are exactly 32 bytes, filled with blanks and without a terminator: "abc"
  // gets 29 blanks. A longer label would be cut.
  out.resize(32, ' ');
  return out;
}

std::string trimmed(const CK_UTF8CHAR* text, size_t size) {
  std::string out(reinterpret_cast<const char*>(text), size);
  // For "ab  " the last non-blank is at 1, so erasing starts at 2. For a text of blanks only, npos
  // + 1 wraps to 0 and the result is empty.
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

// Works in two ways: with initialised false it returns the first blank token's slot and the label
// plays no part; with true it returns the slot of the initialised token with that label. Finding
// none throws.
CK_SLOT_ID findSlot(CK_FUNCTION_LIST_PTR module, std::string_view label, bool initialised) {
  CK_ULONG count = 0;
  // The call without a buffer only reports the number of slots; the second one fills the list.
  checkPkcs11(module->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  checkPkcs11(module->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    checkPkcs11(module->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
    bool isInitialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    if (!initialised && !isInitialised) return slot;
    if (initialised && isInitialised && trimmed(info.label, sizeof info.label) == label) return slot;
  }
  throw std::runtime_error(initialised ? fmt::format("no token labelled \"{}\"", label) : "no free SoftHSM2 slot");
}

std::string der(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate one. The
  // first call, with null, only measures.
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(certificate, &at);
  return out;
}

std::string subjectDer(X509* certificate) {
  // The name still belongs to the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(certificate);
  int length = i2d_X509_NAME(name, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509_NAME(name, &at);
  return out;
}

// A self-signed certificate for the common name; one EC key serves them all.
X509Cert makeCertificate(std::string_view commonName, long serial) {
  static PKey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  X509Cert certificate(X509_new());
  // The field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.data()),
                             static_cast<int>(commonName.size()), -1, 0);
  // Issuer equal to subject, with the signature made by the certificate's own key, is what makes
  // it self-signed.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
  return certificate;
}

struct PreparedObject {
  std::string token;
  std::string label;
  bool trusted = false;
};

std::vector<PreparedObject> preparedObjects() {
  // "Carol Example" is there twice on purpose of the lookup by label: the token then holds two
  // objects with one label and the same certificate.
  std::vector<PreparedObject> objects{
      {std::string(kPersonalToken), "Alice Example", false},
      {std::string(kPersonalToken), "Bob Example", false},
      {std::string(kPersonalToken), "Root CA Example", true},
      {std::string(kPersonalToken), "Carol Example", false},
      {std::string(kPersonalToken), "Carol Example", false},
  };
  for (int i = 0; i < kCrowdedCount; ++i) {
    // The number is padded to three digits, so 7 gives "Holder 007" and the labels sort in numeric
    // order up to 999.
    objects.push_back({std::string(kCrowdedToken), fmt::format("Holder {:03d}", i), false});
  }
  return objects;
}

// Built once per process, since generating again would give other bytes: the validity starts at
// the current time and ECDSA signatures normally differ from run to run. The transparent
// comparison lets callers search with a string_view.
std::map<std::string, TokenCertificate, std::less<>>& certificatesByLabel() {
  static std::map<std::string, TokenCertificate, std::less<>> byLabel = [] {
    std::map<std::string, TokenCertificate, std::less<>> out;
    long serial = 1;
    for (const PreparedObject& object : preparedObjects()) {
      // A repeated label keeps its first certificate and uses up no serial number: Alice gets 1,
      // Bob 2, Root CA 3, Carol 4, and "Holder 000" gets 5.
      if (out.contains(object.label)) continue;
      X509Cert certificate = makeCertificate(object.label, serial++);
      std::string bytes = der(certificate.get());
      out[object.label] = TokenCertificate{object.label, bytes, sha256Hex(bytes)};
    }
    return out;
  }();
  return byLabel;
}

void createCertificateObject(CK_FUNCTION_LIST_PTR module, CK_SESSION_HANDLE session, const PreparedObject& object) {
  const TokenCertificate& certificate = preparedCertificate(object.label);
  std::string bytes = certificate.der;
  std::string label = certificate.label;
  // The subject is needed by SoftHSM2 for X.509 objects.
  const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes.data());
  // d2i_X509 moves its pointer forward, but bytes itself is unchanged and can serve as CKA_VALUE
  // below.
  X509Cert parsed(d2i_X509(nullptr, &at, static_cast<long>(bytes.size())));
  std::string subject = subjectDer(parsed.get());
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_BBOOL trusted = object.trusted ? CK_TRUE : CK_FALSE;
  // The attributes hold only pointers, so the locals they refer to must live until C_CreateObject
  // returns. CKA_TOKEN makes the object persistent, without which it would not be in the files
  // that fixtures copy. CKA_PRIVATE is false so that it can be found without a login.
  std::array<CK_ATTRIBUTE, 8> attributes{{
      {CKA_CLASS, &certificateClass, sizeof certificateClass},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &no, sizeof no},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_SUBJECT, subject.data(), subject.size()},
      {CKA_VALUE, bytes.data(), bytes.size()},
      {CKA_TRUSTED, &trusted, sizeof trusted},
  }};
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  checkPkcs11(module->C_CreateObject(session, attributes.data(), attributes.size(), &handle),
        fmt::format("C_CreateObject {}", object.label));
}

// Initialises the tokens and fills them. Only a security officer may create
// trusted certificate objects, so every object is created in an SO session.
void prepareTokens(const fs::path& dir) {
  initialiseOn(dir);
  CK_FUNCTION_LIST_PTR module = loadModule();
  std::vector<PreparedObject> objects = preparedObjects();
  for (std::string_view token : {kPersonalToken, kCrowdedToken}) {
    std::string label = padded(token);
    CK_SLOT_ID free = findSlot(module, token, false);
    checkPkcs11(module->C_InitToken(free, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kTokenSoPin.data())),
                              kTokenSoPin.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
          "C_InitToken");
    // Looked up again by label rather than assuming that the token kept the slot it was
    // initialised in.
    CK_SLOT_ID slot = findSlot(module, token, true);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // A security officer can log in only when the session is read-write.
    checkPkcs11(module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    checkPkcs11(module->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kTokenSoPin.data())),
                          kTokenSoPin.size()),
          "C_Login SO");
    // Sets the user PIN, which only the security officer may do; until then a user login on the
    // new token cannot succeed.
    checkPkcs11(module->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kTokenUserPin.data())),
                            kTokenUserPin.size()),
          "C_InitPIN");
    for (const PreparedObject& object : objects) {
      if (object.token == token) createCertificateObject(module, session, object);
    }
    checkPkcs11(module->C_Logout(session), "C_Logout");
    checkPkcs11(module->C_CloseSession(session), "C_CloseSession");
  }
  // The module must be finalised here, or the fixture's own C_Initialize would fail as already
  // initialised and the new folder would not be read.
  checkPkcs11(module->C_Finalize(nullptr), "C_Finalize");
}

const fs::path& preparedTokens() {
  // Declared before the path so that the folder exists first. It lives until the process ends, as
  // later fixtures copy from it.
  static TokenDir dir;
  // The comma operator runs the preparation first and then yields the path; being a static
  // initialiser, it succeeds only once per process.
  static fs::path tokens = (prepareTokens(dir.path()), dir.path() / "tokens");
  return tokens;
}

// PKCS#11 functions are plain C pointers with no room for an instance, so the replacements below
// find their recorder through this global.
RecordingModule* activeRecorder = nullptr;

RecordingModule& recorder() { return *activeRecorder; }

// The pattern of all the replacements: enter counts the call and may supply a planned failure, in
// which case the real module is not called and its state does not change.
CK_RV recordedFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  CK_RV failure = CKR_OK;
  if (!recorder().enter("C_FindObjectsInit", &failure)) return failure;
  return recorder().real()->C_FindObjectsInit(session, templ, count);
}

CK_RV recordedFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  // Stored before enter, so the requested size is known even when the call is made to fail.
  recorder().lastFindMaxCount = max;
  CK_RV failure = CKR_OK;
  if (!recorder().enter("C_FindObjects", &failure)) return failure;
  return recorder().real()->C_FindObjects(session, objects, max, count);
}

CK_RV recordedFindObjectsFinal(CK_SESSION_HANDLE session) {
  CK_RV failure = CKR_OK;
  if (!recorder().enter("C_FindObjectsFinal", &failure)) return failure;
  return recorder().real()->C_FindObjectsFinal(session);
}

CK_RV recordedGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                CK_ULONG count) {
  CK_RV failure = CKR_OK;
  if (!recorder().enter("C_GetAttributeValue", &failure)) return failure;
  return recorder().real()->C_GetAttributeValue(session, object, templ, count);
}

CK_RV recordedGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  CK_RV failure = CKR_OK;
  if (!recorder().enter("C_GetSessionInfo", &failure)) return failure;
  return recorder().real()->C_GetSessionInfo(session, info);
}

CK_RV recordedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  // Notes whether a PIN was passed and how long it was, but not the PIN itself. Like the counters,
  // this is kept for failed logins too.
  recorder().lastLoginPinWasNull = pin == nullptr;
  recorder().lastLoginPinLength = length;
  recorder().lastLoginUserType = user;
  CK_RV failure = CKR_OK;
  if (!recorder().enter("C_Login", &failure)) return failure;
  return recorder().real()->C_Login(session, user, pin, length);
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a", and the 32-byte digest always gives
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

const TokenCertificate& preparedCertificate(std::string_view label) {
  auto& byLabel = certificatesByLabel();
  auto found = byLabel.find(label);
  if (found == byLabel.end()) throw std::runtime_error(fmt::format("no prepared certificate \"{}\"", label));
  // The reference stays valid for later callers, because the map is not changed after it is built.
  return found->second;
}

SoftHsm::SoftHsm() {
  // Has to come first: on first use it initialises and finalises the module on the master folder
  // and sets the configuration variable, which initialiseOn then replaces with this fixture's own.
  const fs::path& prepared = preparedTokens();
  dir_ = std::make_unique<TokenDir>();
  // Working on a copy keeps changes made by one test away from the master and from later fixtures.
  fs::copy(prepared, dir_->path() / "tokens", fs::copy_options::recursive);
  initialiseOn(dir_->path());
}

// Runs before dir_ is destroyed, so the module has let go of the token files when they are
// removed. The result is ignored, since a destructor should not throw.
SoftHsm::~SoftHsm() { loadModule()->C_Finalize(nullptr); }

CK_FUNCTION_LIST_PTR SoftHsm::module() const { return loadModule(); }

CK_SLOT_ID SoftHsm::slot(std::string_view tokenLabel) const { return findSlot(module(), tokenLabel, true); }

CK_SESSION_HANDLE SoftHsm::openSession(CK_SLOT_ID slot, bool readWrite) const {
  // PKCS#11 requires the serial flag on every session; without it C_OpenSession fails.
  CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  checkPkcs11(module()->C_OpenSession(slot, flags, nullptr, nullptr, &session), "C_OpenSession");
  return session;
}

void SoftHsm::closeSession(CK_SESSION_HANDLE session) const {
  checkPkcs11(module()->C_CloseSession(session), "C_CloseSession");
}

void SoftHsm::loginUser(CK_SESSION_HANDLE session, std::string_view pin) const {
  // C_Login takes a pointer to non-const bytes, so it gets a copy of its own.
  std::string copy(pin);
  checkPkcs11(module()->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size()),
        "C_Login");
}

CK_STATE SoftHsm::sessionState(CK_SESSION_HANDLE session) const {
  CK_SESSION_INFO info{};
  checkPkcs11(module()->C_GetSessionInfo(session, &info), "C_GetSessionInfo");
  return info.state;
}

std::vector<TokenCertificate> SoftHsm::certificateObjects(CK_SESSION_HANDLE session) const {
  CK_FUNCTION_LIST_PTR m = module();
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE query{CKA_CLASS, &certificateClass, sizeof certificateClass};
  checkPkcs11(m->C_FindObjectsInit(session, &query, 1), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> handles;
  // Fetches up to 64 handles at a time until a batch comes back empty: 130 objects arrive as 64,
  // 64, 2 and then 0.
  for (;;) {
    std::array<CK_OBJECT_HANDLE, 64> batch{};
    CK_ULONG found = 0;
    checkPkcs11(m->C_FindObjects(session, batch.data(), batch.size(), &found), "C_FindObjects");
    if (found == 0) break;
    handles.insert(handles.end(), batch.begin(), batch.begin() + static_cast<long>(found));
  }
  // Ends the search before the attributes are read; a session can have only one search active, so
  // leaving it open would make the next C_FindObjectsInit fail.
  checkPkcs11(m->C_FindObjectsFinal(session), "C_FindObjectsFinal");

  std::vector<TokenCertificate> out;
  for (CK_OBJECT_HANDLE handle : handles) {
    // With null pointers the first call only fills in the lengths; the second writes into strings
    // of just that size.
    std::array<CK_ATTRIBUTE, 2> attributes{{{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}}};
    checkPkcs11(m->C_GetAttributeValue(session, handle, attributes.data(), attributes.size()), "C_GetAttributeValue");
    std::string label(attributes[0].ulValueLen, '\0');
    std::string value(attributes[1].ulValueLen, '\0');
    attributes[0].pValue = label.data();
    attributes[1].pValue = value.data();
    checkPkcs11(m->C_GetAttributeValue(session, handle, attributes.data(), attributes.size()), "C_GetAttributeValue");
    out.push_back(TokenCertificate{label, value, sha256Hex(value)});
  }
  return out;
}

// Works on a copy of the function list, so the real module's table stays as it is. The entries not
// replaced below lead straight to the real module and are not counted.
RecordingModule::RecordingModule(CK_FUNCTION_LIST_PTR real) : real_(real), list_(*real) {
  // Thrown before the global is touched; as the destructor does not run for a failed constructor,
  // the recorder already active stays in place.
  if (activeRecorder) throw std::logic_error("one RecordingModule at a time");
  activeRecorder = this;
  list_.C_FindObjectsInit = recordedFindObjectsInit;
  list_.C_FindObjects = recordedFindObjects;
  list_.C_FindObjectsFinal = recordedFindObjectsFinal;
  list_.C_GetAttributeValue = recordedGetAttributeValue;
  list_.C_GetSessionInfo = recordedGetSessionInfo;
  list_.C_Login = recordedLogin;
}

RecordingModule::~RecordingModule() { activeRecorder = nullptr; }

bool RecordingModule::enter(const std::string& function, CK_RV* failure) {
  // Counted before the failure is looked up, so calls that are made to fail are included. A
  // planned failure is not used up here and applies to later calls as well.
  ++calls_[function];
  auto found = failures_.find(function);
  if (found == failures_.end()) return true;
  *failure = found->second;
  return false;
}

int RecordingModule::calls(const std::string& function) const {
  // Uses find because operator[] would add an entry and is not available in a const method.
  auto found = calls_.find(function);
  return found == calls_.end() ? 0 : found->second;
}

int RecordingModule::totalCalls() const {
  int total = 0;
  for (const auto& [name, count] : calls_) total += count;
  return total;
}

}  // namespace zavivede::testing
