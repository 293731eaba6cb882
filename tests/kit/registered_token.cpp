/*
 * Sets up a SoftHSM2 token and fills it by running the command-line tools softhsm2-util, modutil,
 * pk12util and certutil. The constructor writes the token's configuration, initializes the token
 * and registers its module; identities can then be imported through that database or another one
 * where the module is registered. Each of these tool runs gets the token's SOFTHSM2_CONF entry,
 * which leads the module to this token's files. Separate helpers register a module and take a
 * snapshot of a database's files.
 */
#include "kit/registered_token.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zavivede::testing {
namespace {

void writePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  ::chmod(path.c_str(), 0600);
}

}  // namespace

// conf_ and tokens_ are built from dir_, so dir_ must stay declared before them in the class.
RegisteredToken::RegisteredToken(const NssTestStore& store, std::filesystem::path dir, std::string label,
                                 std::string library, std::string moduleName)
    : databaseDir_(store.databaseDir()),
      library_(std::move(library)),
      moduleName_(std::move(moduleName)),
      dir_(std::move(dir)),
      conf_(dir_ / "softhsm2.conf"),
      tokens_(dir_ / "tokens"),
      label_(std::move(label)) {
  std::filesystem::create_directories(tokens_);
  writePrivateFile(conf_, "directories.tokendir = " + tokens_.string() + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // The configuration and the token folder must exist by now. --free takes a slot without a token,
  // so no slot number has to be known.
  runTool("softhsm2-util", {"--init-token", "--free", "--label", label_, "--pin", std::string(kRegisteredTokenPin),
                            "--so-pin", "so-" + std::string(kRegisteredTokenPin)},
          {environmentEntry()});
  registerIn(store);
}

void RegisteredToken::registerIn(const NssTestStore& other) const {
  registerModule(other, moduleName_, library_, {environmentEntry()});
}

const TokenIdentityFiles& RegisteredToken::addIdentity(std::string_view cn, TestKeyType type) {
  return importThrough(databaseDir_, cn, type);
}

const TokenIdentityFiles& RegisteredToken::addIdentityThrough(const NssTestStore& other, std::string_view cn,
                                                              TestKeyType type) {
  return importThrough(other.databaseDir(), cn, type);
}

void RegisteredToken::deleteCertificateThrough(const NssTestStore& other, const TokenIdentityFiles& identity) {
  auto pin = dir_ / "pin";
  writePrivateFile(pin, kRegisteredTokenPin);
  // NSS names a certificate on a token "label:nickname", hence the prefix.
  runTool("certutil", {"-D", "-d", "sql:" + other.databaseDir().string(), "-h", label_, "-f", pin.string(), "-n",
                       label_ + ":" + identity.nickname},
          {environmentEntry()});
}

const TokenIdentityFiles& RegisteredToken::importThrough(const std::filesystem::path& databaseDir, std::string_view cn,
                                                         TestKeyType type) {
  // Identities are numbered across all databases, from token-identity-1. Deleting a certificate
  // takes nothing off the list, so a number is not used twice.
  std::string nickname = "token-identity-" + std::to_string(identities_.size() + 1);
  TokenIdentityFiles identity{std::string(cn), makeCertificate({{"O", "zavivede tests"}, {"CN", std::string(cn)}}, type),
                              nickname};
  auto p12 = dir_ / (nickname + ".p12");
  auto p12Password = dir_ / (nickname + ".pw");
  auto pin = dir_ / "pin";
  auto bytes = makePkcs12(identity.certificate, nickname, "transport-" + nickname);
  writePrivateFile(p12, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Must be the password that makePkcs12 was given above, or pk12util cannot open the file.
  writePrivateFile(p12Password, "transport-" + nickname);
  writePrivateFile(pin, kRegisteredTokenPin);
  runTool("pk12util", {"-i", p12.string(), "-d", "sql:" + databaseDir.string(), "-h", label_, "-k", pin.string(),
                       "-w", p12Password.string()},
          {environmentEntry()});
  std::filesystem::remove(p12);
  std::filesystem::remove(p12Password);
  // A deque keeps references to its elements valid when it grows at the end, so what earlier calls
  // returned can still be used.
  identities_.push_back(std::move(identity));
  return identities_.back();
}

void registerModule(const NssTestStore& store, const std::string& name, const std::string& library,
                    const std::vector<std::string>& env) {
  // -force keeps modutil from stopping to ask for confirmation.
  runTool("modutil", {"-dbdir", "sql:" + store.databaseDir().string(), "-add", name, "-libfile", library, "-force"},
          env);
}

DatabaseFiles databaseFiles(const std::filesystem::path& databaseDir) {
  DatabaseFiles files;
  // The fixed order lets two snapshots be compared element by element. A missing file makes
  // last_write_time throw.
  for (const char* name : {"cert9.db", "key4.db", "pkcs11.txt"}) {
    std::ifstream in(databaseDir / name, std::ios::binary);
    files.bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.times.push_back(std::filesystem::last_write_time(databaseDir / name));
  }
  return files;
}

}  // namespace zavivede::testing
