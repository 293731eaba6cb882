/*
 * Simulates a business system's HTTP interface for tests. Requests arrive at one dispatcher, which
 * prefers a handler scripted for the endpoint and otherwise checks the credentials and picks a
 * built-in route. Uploaded files and units are kept in vectors, so the id returned by an upload
 * can be named when a unit is created and its checksum then shows up in lookups. One lock guards
 * the scripts, files, units and id counters. The helpers at the top decode queries, header
 * parameters and multipart bodies for those routes.
 */
#include "kit/sim/business_system.h"

#include <openssl/evp.h>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "kit/header_list.h"

namespace zavivede::sim {
namespace {

using json = nlohmann::json;

std::string hexDigest(const EVP_MD* md, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Writes the high half of each byte first, so 0xaf becomes "af"; length is the size the digest
  // really has, not the buffer's.
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

// Returns -1 for anything but a hex digit, which lets formDecode test a digit before using it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb+c" into "a/b c". An incomplete or malformed escape, such as a final "%4", is kept
// as it stands.
std::string formDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Keeps order and duplicates, so "?a=1&&b" gives (a, 1) and (b, empty). Splitting comes before
// decoding, so an encoded "%26" or "%3D" stays part of its name or value.
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    pairs.emplace_back(formDecode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : formDecode(piece.substr(eq + 1)));
  }
  return pairs;
}

// A parameter of a header value such as `form-data; name="file"`.
std::optional<std::string> headerParameter(std::string_view value, std::string_view name) {
  // The search starts at the first semicolon, so the leading media type or disposition is never
  // taken for a parameter.
  size_t at = 0;
  while ((at = value.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < value.size() && value[at] == ' ') ++at;
    // The name must match from the parameter's start and be followed by "=", so asking for "name"
    // does not hit "filename". The second substr runs only after a full match, which keeps its
    // offset within the value.
    if (!boost::beast::iequals(value.substr(at, name.size()), name) || value.substr(at + name.size(), 1) != "=") continue;
    at += name.size() + 1;
    // An unquoted value runs to the next semicolon or, without one, to the end.
    if (value.substr(at, 1) != "\"") return std::string(value.substr(at, value.find(';', at) - at));
    std::string out;
    for (++at; at < value.size() && value[at] != '"'; ++at) {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (value[at] == '\\' && at + 1 < value.size()) ++at;
      out.push_back(value[at]);
    }
    return out;
  }
  return std::nullopt;
}

SimReply problem(int status, std::string detail) {
  return SimReply::json(json{{"status", status}, {"detail", std::move(detail)}}.dump(), status);
}

}  // namespace

std::optional<std::string> FormPart::header(std::string_view name) const {
  return testing::findHeader(headers, name);
}

std::string sha1Hex(std::string_view bytes) { return hexDigest(EVP_sha1(), bytes); }

// Returns nothing for any departure from the expected form: another media type, no boundary, text
// before the first delimiter, a header line without a colon, or no closing delimiter.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body) {
  if (!boost::beast::iequals(contentType.substr(0, contentType.find(';')), "multipart/form-data")) return std::nullopt;
  auto boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
  std::vector<FormPart> parts;
  size_t at = delimiter.size() + 2;
  for (;;) {
    // The line break before a delimiter belongs to the delimiter, not to the part. With boundary
    // X, "--X\r\nA: b\r\n\r\nhi\r\n--X--" starts at 5, ends at 15 and yields the body "hi".
    size_t end = body.find("\r\n" + delimiter, at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(at, end - at);
    size_t headEnd = part.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    FormPart parsed;
    std::string_view head = part.substr(0, headEnd);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    parsed.body = std::string(part.substr(headEnd + 4));
    parts.push_back(std::move(parsed));
    at = end + 2 + delimiter.size();
    // Two dashes end the form, with at most one line break after them. Otherwise a line break must
    // follow, which also rejects a longer boundary that merely begins with this one.
    if (body.substr(at) == "--\r\n" || body.substr(at) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
}

BusinessSystemSim::BusinessSystemSim(Credentials credentials, uint16_t port)
    : credentials_(std::move(credentials)), server_(port) {
  // The handler captures this, so the object must keep its address for as long as the server can
  // call it.
  server_.otherwise([this](const SimRequest& request) { return answer(request); });
}

void BusinessSystemSim::script(std::string_view endpoint, SimHandler handler) {
  std::lock_guard guard(lock_);
  // Scripting an endpoint again replaces its handler; an empty handler brings the built-in route
  // back.
  scripts_[std::string(endpoint)] = std::move(handler);
}

// Adds a unit without looking for an existing one with the same codigo, so duplicates can be set
// up. The image is stored as an ordinary file, which is how unitJson finds its checksum.
int64_t BusinessSystemSim::addUnit(const std::string& codigo, const std::optional<std::string>& imageBytes) {
  std::lock_guard guard(lock_);
  StoredUnit unit;
  unit.id = nextUnitId_++;
  unit.codigo = codigo;
  unit.fieldsJson = json{{"codigo", codigo}}.dump();
  if (imageBytes) {
    StoredFile file{nextFileId_++, "seed.png", "application/octet-stream", *imageBytes, sha1Hex(*imageBytes)};
    unit.imageId = file.id;
    files_.push_back(std::move(file));
  }
  units_.push_back(unit);
  return unit.id;
}

std::vector<StoredFile> BusinessSystemSim::files() const {
  // The caller gets a copy made under the lock, which later requests do not change.
  std::lock_guard guard(lock_);
  return files_;
}

std::vector<StoredUnit> BusinessSystemSim::units() const {
  std::lock_guard guard(lock_);
  return units_;
}

std::vector<SimRequest> BusinessSystemSim::requestsTo(std::string_view path) const {
  std::vector<SimRequest> out;
  for (auto& request : server_.requests()) {
    // Compares the path and not the target, so all actions come back together under "/action".
    if (request.path == path) out.push_back(request);
  }
  return out;
}

SimReply BusinessSystemSim::answer(const SimRequest& request) {
  // Actions are told apart by their whole target, the others by their path.
  std::string_view key = request.path == "/action" ? std::string_view(request.target) : std::string_view(request.path);
  // The handler is copied out and run after the lock is released, so it can call methods that take
  // the lock, such as files().
  SimHandler scripted;
  {
    std::lock_guard guard(lock_);
    if (auto it = scripts_.find(key); it != scripts_.end()) scripted = it->second;
  }
  // This comes before the credential check, so a scripted endpoint sees requests with any
  // Authorization header or none.
  if (scripted) return scripted(request);

  bool store = request.path.starts_with("/loja/");
  // Store routes expect the basic value as the complete header, the others a bearer token. The
  // reference keeps the temporary string alive to the end of the function.
  const std::string& expected = store ? credentials_.basic : "Bearer " + credentials_.bearer;
  if (request.header("Authorization") != expected) return problem(401, "credenciais inválidas");
  if (request.method == "POST" && request.path == "/loja/api-checkout") return checkout(request);
  if (request.method == "GET" && request.path == "/loja/api-pos-order-detail") return orderDetail(request);
  if (request.method == "GET" && request.path == "/unidade") return lookup(request);
  if (request.method == "POST" && request.path == "/file") return storeFile(request);
  // Both action routes compare the whole target, so a differing query string ends in the 404
  // below.
  if (request.method == "POST" && request.target == kCreateCostumerTarget) return createCostumer(request);
  if (request.method == "POST" && request.target == kFilteredTablesTarget) return filteredTables(request);
  return problem(404, "rota desconhecida " + request.method + " " + request.target);
}

// Echoes the body's size and SHA-256, so a test can tell whether the bytes arrived unchanged; no
// order is stored.
SimReply BusinessSystemSim::checkout(const SimRequest& request) {
  return SimReply::json(json{{"pedido", 90210},
                             {"status", "aguardando pagamento"},
                             {"bytes", request.body.size()},
                             {"sha256", hexDigest(EVP_sha256(), request.body)}}
                            .dump());
}

SimReply BusinessSystemSim::orderDetail(const SimRequest& request) {
  json query = json::object();
  // Every value is appended to an array, even a single one: "?a=1&a=2" is echoed as {"a": ["1",
  // "2"]}.
  for (auto& [name, value] : queryPairs(request.target)) query[name].push_back(value);
  return SimReply::json(json{{"pedido", 90210}, {"status", "pago"}, {"query", query}}.dump());
}

// Reads files_ without locking, so the caller must already hold the lock, as lookup and
// createCostumer do.
std::string BusinessSystemSim::unitJson(const StoredUnit& unit) const {
  json embedded = json::object();
  if (unit.imageId) {
    for (const auto& file : files_) {
      if (file.id == *unit.imageId) embedded["imagem"] = {{"id", file.id}, {"checksum", file.checksum}};
    }
  }
  return json{{"id", unit.id}, {"codigo", unit.codigo}, {"_embedded", embedded}}.dump();
}

SimReply BusinessSystemSim::lookup(const SimRequest& request) {
  std::string field, type, value;
  // Names are compared after decoding, so percent-encoded brackets match too. If a name is
  // repeated, its last value counts.
  for (auto& [name, v] : queryPairs(request.target)) {
    if (name == "filter[0][field]") field = v;
    if (name == "filter[0][type]") type = v;
    if (name == "filter[0][value]") value = v;
  }
  if (field != "codigo" || type != "eq") return problem(422, "filtro inválido");
  std::lock_guard guard(lock_);
  json list = json::array();
  for (const auto& unit : units_) {
    // unitJson returns text; parsing it again nests the unit as an object instead of a quoted
    // string. With no match the reply is still a success with an empty list.
    if (unit.codigo == value) list.push_back(json::parse(unitJson(unit)));
  }
  size_t found = list.size();
  return SimReply::json(
      json{{"_links", {{"self", {{"href", "/unidade"}}}}}, {"_embedded", {{"unidade", list}}}, {"page_count", 1},
           {"page_size", 25}, {"total_items", found}, {"page", 1}}
          .dump());
}

SimReply BusinessSystemSim::storeFile(const SimRequest& request) {
  auto parts = parseMultipart(request.header("Content-Type").value_or(""), request.body);
  // Exactly one part is accepted, and parsing is finished before the lock is taken.
  if (!parts || parts->size() != 1) return problem(400, "formulário inválido");
  const FormPart& part = parts->front();
  std::string disposition = part.header("Content-Disposition").value_or("");
  // A missing name parameter compares unequal to "file" and is refused as well.
  if (!disposition.starts_with("form-data;") || headerParameter(disposition, "name") != "file") {
    return problem(400, "parte \"file\" ausente");
  }
  std::lock_guard guard(lock_);
  // The checksum covers the part's body alone, without its headers or delimiters. A missing file
  // name or type is stored as empty text.
  StoredFile file{nextFileId_++, headerParameter(disposition, "filename").value_or(""),
                  part.header("Content-Type").value_or(""), part.body, sha1Hex(part.body)};
  files_.push_back(file);
  return SimReply::json(json{{"id", file.id}, {"checksum", file.checksum}, {"nome", file.fileName}}.dump(), 201);
}

SimReply BusinessSystemSim::createCostumer(const SimRequest& request) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object test
  // below turns into a 422.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("type", 0) != 1 || !body.contains("fields") || !body["fields"].is_object()) {
    return problem(422, "payload inválido");
  }
  const json& fields = body["fields"];
  if (!fields.contains("codigo") || !fields["codigo"].is_string()) return problem(422, "codigo obrigatório");
  std::optional<int64_t> imageId;
  if (fields.contains("imagem")) {
    if (!fields["imagem"].is_string()) return problem(422, "imagem deve ser o id do arquivo em texto");
    std::string id = fields["imagem"];
    // This lock ends with the enclosing block, before the function takes it again below. The id is
    // compared as text, so "7" finds file 7 but "07" does not.
    std::lock_guard guard(lock_);
    for (const auto& file : files_) {
      if (std::to_string(file.id) == id) imageId = file.id;
    }
    if (!imageId) return problem(422, "arquivo " + id + " não existe");
  }
  std::lock_guard guard(lock_);
  StoredUnit* unit = nullptr;
  // An existing unit with this codigo is updated instead of added again; among duplicates the last
  // one is taken.
  for (auto& existing : units_) {
    if (existing.codigo == fields["codigo"]) unit = &existing;
  }
  if (!unit) {
    units_.push_back(StoredUnit{nextUnitId_++, fields["codigo"], "", std::nullopt});
    // The pointer is taken after the append, since growing the vector may move its elements.
    unit = &units_.back();
  }
  unit->fieldsJson = fields.dump();
  // The fields are replaced as a whole, but a request without an image leaves the earlier one in
  // place.
  if (imageId) unit->imageId = imageId;
  return SimReply::json(unitJson(*unit));
}

SimReply BusinessSystemSim::filteredTables(const SimRequest& request) {
  json tables = json::array({{{"id", 1}, {"descricao", "Tabela padrão"}}, {{"id", 2}, {"descricao", "Revenda"}}});
  // An empty body means no filter and returns both tables; a valid filter echoes the document and
  // returns only the second, id 2. The data is fixed, so no lock is needed.
  if (request.body.empty()) return SimReply::json(json{{"tabelas", tables}}.dump());
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("type", 0) != 1 || !body.contains("fields")) return problem(422, "filtro inválido");
  std::string document = body["fields"].value("cpfCnpj", "");
  return SimReply::json(json{{"cpfCnpj", document}, {"tabelas", json::array({tables[1]})}}.dump());
}

}  // namespace zavivede::sim
