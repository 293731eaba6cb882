/*
 * Fills an NSS database by running certutil and pk12util as child processes. The constructor
 * creates the database, and both kinds of import then begin in prepare(), which makes the
 * certificate, writes its PEM file and appends the entry whose nickname the tools are given. Keys
 * travel in a temporary PKCS#12 file, while a bare certificate goes straight to certutil. The
 * password arguments saved by the constructor unlock the database for the later imports.
 */
#include "kit/nss_store.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "kit/agent_process.h"

namespace zavivede::testing {
namespace {

// With PATH "/a:/b" this tries /a/name, then /b/name, and then start is 6, past the size of 5,
// which ends the loop. The comparison is <= so that an empty entry at the end, as in "/a:", is
// tried too; it gives the bare name, which means the current directory.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  throw std::runtime_error(name + " not found on PATH (scripts/deps.sh installs it)");
}

template <typename Bytes>
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  ::chmod(path.c_str(), 0600);
}

std::string randomPassword() {
  unsigned char bytes[16];
  // Hex digits keep the password to one line of plain text, since it is handed over in a file.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return toHex(bytes);
}

}  // namespace

void runTool(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ProcessOptions options;
  options.program = findOnPath(name);
  options.args = args;
  if (const char* path = std::getenv("PATH")) options.env.push_back(std::string("PATH=") + path);
  options.env.insert(options.env.end(), env.begin(), env.end());
  ChildProcess child(options);
  auto status = child.waitExit(60s);
  // A tool still running after 60 seconds gives an empty status, which also differs from 0, so a
  // time-out throws just as a failing exit code does.
  if (status != 0) {
    std::string command = name;
    for (const auto& arg : args) command += " " + arg;
    throw std::runtime_error(command + " failed (" + (status ? std::to_string(*status) : "time-out") +
                             "): " + child.out() + child.err());
  }
}

// files_ is built from the member home_, because the parameter has been moved from by then. This
// relies on home_ being declared before files_.
NssTestStore::NssTestStore(std::filesystem::path home, std::string databasePassword)
    : home_(std::move(home)), files_(home_ / "nss-fixture") {
  std::filesystem::create_directories(databaseDir());
  std::filesystem::create_directories(files_);
  std::vector<std::string> args = {"-N", "-d", "sql:" + databaseDir().string()};
  if (databasePassword.empty()) {
    args.push_back("--empty-password");
  } else {
    // This file has to outlast the constructor: passwordArgs_ names it, and later imports read it
    // again.
    auto passwordFile = files_ / "database.pw";
    writeFile(passwordFile, databasePassword);
    args.insert(args.end(), {"-f", passwordFile.string()});
    passwordArgs_ = {"-f", passwordFile.string()};
  }
  runTool("certutil", args);
}

NssTestIdentity& NssTestStore::prepare(const std::vector<SubjectEntry>& subject, TestKeyType type) {
  // Refused before any file is written or entry added.
  if (type == TestKeyType::Ed25519) throw std::invalid_argument("NSS fixture keys are RSA-2048 or P-256");
  NssTestIdentity identity;
  for (const auto& entry : subject) {
    // With several CN entries the last one counts; with none, cn stays empty.
    if (entry.field == "CN") identity.cn = entry.value;
  }
  identity.keyType = type;
  // Entries are never removed, so the size gives each one a new number, from zavivede-test-1 on.
  // The nickname also names the files, which therefore do not overwrite each other.
  identity.nickname = "zavivede-test-" + std::to_string(entries_.size() + 1);
  identity.certificate = makeCertificate(subject, type);
  identity.certificateFile = files_ / (identity.nickname + ".crt.pem");
  writeFile(identity.certificateFile, identity.certificate.pem);
  // A deque keeps references to its elements valid when it grows at the end, which the reference
  // returned here needs; a vector would not.
  entries_.push_back(std::move(identity));
  return entries_.back();
}

const NssTestIdentity& NssTestStore::addIdentity(const std::vector<SubjectEntry>& subject, TestKeyType type) {
  NssTestIdentity& identity = prepare(subject, type);
  identity.keyFile = files_ / (identity.nickname + ".key.pem");
  writeFile(identity.keyFile, identity.certificate.keyPem);
  // The PKCS#12 transport file lives only for the import, under a throw-away password.
  std::string password = randomPassword();
  auto p12File = files_ / (identity.nickname + ".p12");
  auto passwordFile = files_ / (identity.nickname + ".pw");
  writeFile(p12File, makePkcs12(identity.certificate, identity.nickname, password));
  writeFile(passwordFile, password);
  try {
    std::vector<std::string> args = {"-i", p12File.string(), "-d", "sql:" + databaseDir().string(),
                                     "-w", passwordFile.string()};
    // pk12util takes the database password as text after -K and as a file after -k, where certutil
    // has -f. So the empty password is given outright, which avoids a prompt, and otherwise only
    // the file name, the second of the saved arguments, is reused.
    if (passwordArgs_.empty()) {
      args.insert(args.end(), {"-K", ""});
    } else {
      args.insert(args.end(), {"-k", passwordArgs_[1]});
    }
    runTool("pk12util", args);
  } catch (...) {
    std::filesystem::remove(p12File);
    std::filesystem::remove(passwordFile);
    throw;
  }
  std::filesystem::remove(p12File);
  std::filesystem::remove(passwordFile);
  return identity;
}

const NssTestIdentity& NssTestStore::addIdentity(std::string_view cn, TestKeyType type) {
  return addIdentity({{"O", "zavivede tests"}, {"CN", std::string(cn)}}, type);
}

const NssTestIdentity& NssTestStore::addCertificateOnly(std::string_view cn, TestKeyType type) {
  NssTestIdentity& identity = prepare({{"O", "zavivede tests"}, {"CN", std::string(cn)}}, type);
  // keyFile stays empty as well, though the generated key is still in identity.certificate.
  identity.hasKey = false;
  std::vector<std::string> args = {"-A", "-d", "sql:" + databaseDir().string(), "-n", identity.nickname,
                                   "-t", ",,", "-i", identity.certificateFile.string()};
  args.insert(args.end(), passwordArgs_.begin(), passwordArgs_.end());
  runTool("certutil", args);
  return identity;
}

}  // namespace zavivede::testing
