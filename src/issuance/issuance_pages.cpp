#include "issuance/issuance_pages.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <optional>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/console.h"
#include "base/records.h"
#include "base/text.h"
#include "http/reply.h"
#include "issuance/issue_certificate.h"
#include "issuance/test_mode_fixtures.h"

namespace zavivede::issuance {
namespace {

constexpr std::string_view kAppId = "ZU VIRERA";

// Nothing a page legitimately sends comes near this: a CSR and a term
// signature are a few kilobytes.
constexpr size_t kMaxBody = 1024 * 1024;

// What the browser may set of the client object: its public fields, the
// storage folder excepted.
struct IssueRequestBody {
  std::string Username;
  std::string Password;
  std::string BaseUrl;
  bool Debug = false;
  std::string AppId;
  std::string AppKey;
  bool PhaseOneSplit = false;
  std::string ReturnType;
  std::string Csr;
  std::string DigitalTermHash;
  std::string DigitalTermSignature;

  ~IssueRequestBody() {
    OPENSSL_cleanse(Password.data(), Password.size());
    OPENSSL_cleanse(AppKey.data(), AppKey.size());
  }
};

inline auto recordFields(std::type_identity<IssueRequestBody>) {
  using B = IssueRequestBody;
  return std::tuple{field("Username", &B::Username),
                    field("Password", &B::Password),
                    field("BaseUrl", &B::BaseUrl),
                    field("Debug", &B::Debug),
                    field("AppId", &B::AppId),
                    field("AppKey", &B::AppKey),
                    field("PhaseOneSplit", &B::PhaseOneSplit),
                    field("ReturnType", &B::ReturnType),
                    field("Csr", &B::Csr),
                    field("DigitalTermHash", &B::DigitalTermHash),
                    field("DigitalTermSignature", &B::DigitalTermSignature)};
}

// Reads the browser's JSON over the values the request starts with; the
// secrets it brings are masked from then on.
Result<void> readRequest(http::Request& r, IssueRequestBody& fields) {
  auto body = r.readBody(kMaxBody);
  if (!body) return std::unexpected(body.error());
  if (auto read = decodeStrict(*body, fields); !read) return read;
  console::addSecret(fields.Password);
  console::addSecret(fields.AppKey);
  return {};
}

// The first value of a query parameter.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  for (auto& [key, value] : parseForm(rawQuery)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::string_view messageFor(int64_t code) {
  switch (code) {
    case 5: return "Generated key pair";
    case 10: return "Issue started successfully";
    case 20: return "Emission started, waiting for C.A.";
    case 30: return "Issue completed successfully";
    case 91: return "Awaiting CSR and term digital signature";
    case 92: return "Awaiting CSR";
    case 93: return "Get p7b return";
    case 94: return "Certificate already is issued";
    default: return "Error when issue certificate";
  }
}

// The service's refusals a user can act on, in the browser's words.
std::string detailFor(const std::string& error) {
  static constexpr std::pair<std::string_view, std::string_view> kReplaced[] = {
      {"5 - Requisição inválida (HMAC)", "Incorrect username and/or password [4]"},
      {"403 - Usuário e/ou Senha incorretos.[2]", "Incorrect username and/or password [2]"},
      {"403 - Usuário e/ou Senha incorretos.[3]", "Incorrect username and/or password [3]"},
      {"HTTP Request Error: HTTP Request Error: Falha ao consultar A.R.", "Incorrect username and/or password [1]"},
  };
  for (const auto& [text, detail] : kReplaced) {
    if (error == text) return std::string(detail);
  }
  return error;
}

// The content of the file the detail names, when it is a regular file
// directly inside the storage folder (links resolved first) and not a key:
// nothing else on the machine can be read through this route.
std::optional<std::string> storedFile(const std::string& detail, const std::string& storagePath) {
  if (detail.empty()) return std::nullopt;
  char folder[PATH_MAX];
  char file[PATH_MAX];
  if (!::realpath(storagePath.c_str(), folder) || !::realpath(detail.c_str(), file)) return std::nullopt;
  std::string_view resolved(file);
  size_t slash = resolved.rfind('/');
  std::string_view parent = slash == 0 ? std::string_view("/") : resolved.substr(0, slash);
  if (slash == std::string_view::npos || parent != std::string_view(folder)) return std::nullopt;
  if (resolved.ends_with(".key")) return std::nullopt;

  int fd = ::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) <= kMaxWorkFileSize;
  char buffer[16384];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxWorkFileSize) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

// With "returnType=base64" a reply whose detail names the file the step
// produced (a CSR, a P7B, a PFX) carries that file. A digest handed out for
// signing (91) is no path, whoever chose it, and a key file never leaves.
void attachFile(const http::Request& r, const std::string& storagePath, http::Response& response) {
  if (queryValue(r.rawQuery, "returnType") != "base64") return;
  const int64_t code = response.Code;
  if (code != 10 && code != 20 && code != 30 && code != 93) return;
  if (auto content = storedFile(response.Detail, storagePath)) response.Data = toBase64(*content);
}

bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

http::Response parseFailure(const Error& error) { return http::Response{0, "Error on request (REST API) parse", error.message, ""}; }

// The test mode: one fixed request walks through 10, 20 and 30 with fixture
// files, and no registration service is met.
void homlogationSimuleReturn(const Context& context, http::ReplyWriter& w, http::Request& r) {
  const std::string storagePath = context.fileStoragePath();
  const std::string expectedPassword = context.homologationPassword();
  console::addSecret(expectedPassword);
  IssueRequestBody fields;
  int status = 400;
  http::Response response;
  if (auto read = readRequest(r, fields); !read) {
    response = parseFailure(read.error());
  } else {
    // Without a configured password nothing is accepted.
    if (fields.Username != build::homologationUser || expectedPassword.empty() ||
        !sameSecret(fields.Password, expectedPassword)) {
      response = http::Response{0, "Error issuing certificate", "Incorrect username and/or password [2]", ""};
    } else {
      const std::string base = std::string(build::homologationUser).substr(0, 16);
      FileStorage key(storagePath), csr(storagePath), pfx(storagePath);
      key.SetName(base + ".key");
      csr.SetName(base + ".csr");
      pfx.SetName(base + ".pfx");
      auto exists = [](FileStorage& file) { return file.FileExists().value_or(false); };
      // The replies stay those of the test mode either way; the log says
      // what did not work.
      auto put = [](FileStorage& file, std::string_view base64, FileAccess access) {
        if (auto written = file.Write(asBytes(fromBase64(base64).value_or(std::string())), access); !written) {
          console::log("test mode: " + written.error().message);
        }
      };

      if (queryValue(r.rawQuery, "action") == "clear") {
        for (FileStorage* file : {&key, &csr, &pfx}) {
          if (!exists(*file)) continue;
          if (auto removed = file->Remove(); !removed) console::log("test mode: " + removed.error().message);
        }
        response = http::Response{0, "Cleaned", "Cleaned", ""};
      } else if (!exists(key) || !exists(csr)) {
        put(key, fixtures::mockedKey, FileAccess::OwnerOnly);
        put(csr, fixtures::mockedCsr, FileAccess::Shared);
        // The first step never carries a file.
        writeResponse(w, 200, http::Response{10, "Issue started successfully", csr.GetName(), ""});
        return;
      } else if (exists(pfx)) {
        status = 200;
        response = http::Response{30, "Issue completed successfully", pfx.GetName(), ""};
      } else {
        put(pfx, fixtures::mockedPfx, FileAccess::OwnerOnly);
        status = 200;
        response = http::Response{20, "Emission started, waiting for C.A.", csr.GetName(), ""};
      }
    }
  }
  attachFile(r, storagePath, response);
  writeResponse(w, status, response);
}

}  // namespace

void issueCertificatePage(const Context& context, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  setCorsHeaders(w);
  if (context.homologation()) {
    console::log("RUNNIN IN HOM");
    homlogationSimuleReturn(context, w, r);
    return;
  }

  const std::string storagePath = context.fileStoragePath();
  RuderazAvizuz client(context.httpClient());
  client.BaseUrl = build::registrationPoolUrl;
  client.AppId = std::string(kAppId);
  client.AppKey = context.registrationAppKey();
  client.FileStorage = std::make_shared<FileStorage>(storagePath);
  console::addSecret(client.AppKey);

  IssueRequestBody fields;
  fields.BaseUrl = client.BaseUrl;
  fields.AppId = client.AppId;
  fields.AppKey = client.AppKey;
  int status = 400;
  http::Response response;
  if (auto read = readRequest(r, fields); !read) {
    response = parseFailure(read.error());
  } else {
    client.Username = fields.Username;
    client.Password = fields.Password;
    client.BaseUrl = fields.BaseUrl;
    client.Debug = fields.Debug;
    client.AppId = fields.AppId;
    client.AppKey = fields.AppKey;
    client.ReturnType = fields.ReturnType;
    client.Csr = fields.Csr;
    client.DigitalTermHash = fields.DigitalTermHash;
    client.DigitalTermSignature = fields.DigitalTermSignature;
    // Accepted from the body, and then always off: a step never stops
    // after only storing a key.
    client.PhaseOneSplit = false;

    StepResult result = client.Iniciar();
    // The name comes from the page and the texts from the service: none may
    // forge lines of the log.
    console::log("REQUEST: " + printable(client.Username));
    if (result.error) {
      console::log("ERROR: " + printable(result.error->message));
      response = http::Response{0, "Error issuing certificate", detailFor(result.error->message), ""};
    } else {
      std::string_view message = messageFor(result.code);
      console::log(fmt::format("SUCCESS: {} - {} - {}", result.code, message, printable(result.text)));
      status = 200;
      response = http::Response{result.code, std::string(message), result.text, ""};
    }
  }
  attachFile(r, storagePath, response);
  writeResponse(w, status, response);
}

}  // namespace zavivede::issuance
