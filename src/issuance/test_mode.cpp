#include "issuance/test_mode.h"

#include <openssl/crypto.h>

#include "base/codecs.h"
#include "base/console.h"
#include "base/translation.h"
#include "http/server/reply.h"
#include "http/request_scope.h"
#include "issuance/file_storage.h"
#include "issuance/issue_answer.h"
#include "issuance/issue_request.h"
#include "issuance/test_mode_fixtures.h"

namespace zavivede::issuance {
namespace {

bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The test request's three work files.
struct Fixtures {
  FileStorage key, csr, pfx;

  explicit Fixtures(const std::string& storagePath) : key(storagePath), csr(storagePath), pfx(storagePath) {
    const std::string base = std::string(build::homologationUser).substr(0, 16);
    key.SetName(base + ".key");
    csr.SetName(base + ".csr");
    pfx.SetName(base + ".pfx");
  }
};

bool exists(FileStorage& file) { return file.FileExists().value_or(false); }

// The replies stay those of the test mode either way; the log says what did
// not work.
void put(const console::Output& out, FileStorage& file, std::string_view base64, FileAccess access) {
  if (auto written = file.Write(asBytes(fromBase64(base64).value_or(std::string())), access); !written) {
    out.log(_f("test mode: {}", written.error().message));
  }
}

void removeAll(const console::Output& out, Fixtures& files) {
  for (FileStorage* file : {&files.key, &files.csr, &files.pfx}) {
    if (!exists(*file)) continue;
    if (auto removed = file->Remove(); !removed) out.log(_f("test mode: {}", removed.error().message));
  }
}

}  // namespace

http::Outcome homlogationSimuleReturn(const Context& context, http::ReplyWriter& w, http::Request& r) {
  const std::string storagePath = context.fileStoragePath();
  http::RequestScope& scope = r.scope();
  const Secret expectedPassword(context.homologationPassword(), scope);

  IssueInput input;
  if (auto read = readIssueRequest(r, input); !read) return writeResponse(w, 400, unreadableRequest(read.error()));
  // Without a configured password nothing is accepted. The refusal is the
  // one the service gives for wrong credentials.
  if (input.Username != build::homologationUser || expectedPassword.empty() ||
      !sameSecret(input.Password.view(), expectedPassword.view())) {
    return writeResponse(w, 400, issueFailed("Incorrect username and/or password [2]"));
  }

  Fixtures files(storagePath);
  if (queryValue(r.rawQuery, "action") == "clear") {
    removeAll(scope, files);
    return writeResponse(w, 400, http::Response{0, "Cleaned", "Cleaned", ""});
  }
  if (!exists(files.key) || !exists(files.csr)) {
    put(scope, files.key, fixtures::mockedKey, FileAccess::OwnerOnly);
    put(scope, files.csr, fixtures::mockedCsr, FileAccess::Shared);
    // The first step never carries a file.
    return writeResponse(w, 200, stepAnswer(10, files.csr.GetName()));
  }

  http::Response answer;
  FileStorage* carried = nullptr;
  if (exists(files.pfx)) {
    answer = stepAnswer(30, files.pfx.GetName());
    carried = &files.pfx;
  } else {
    put(scope, files.pfx, fixtures::mockedPfx, FileAccess::OwnerOnly);
    answer = stepAnswer(20, files.csr.GetName());
    carried = &files.csr;
  }
  if (wantsFile(r)) attachWorkFile(answer, storagePath, carried->Filename, scope);
  return writeResponse(w, 200, answer);
}

}  // namespace zavivede::issuance
