#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/sim/sim_server.h"

// The maker's business system as the agent meets it, on 127.0.0.1: the store
// endpoints (checkout and order detail, HTTP Basic), the REST API (unit
// lookup, file store, and the createCostumer and getFilteredTables actions,
// bearer token). It keeps units and stored files, so a registration can be
// followed through lookup, upload and creation; every request is recorded
// with its raw target, headers and body.
namespace zavivede::sim {

// The actions' targets exactly as they go over the wire: literal backslashes.
inline constexpr std::string_view kCreateCostumerTarget =
    "/action?controller=Sales\\V1\\Rest\\Unidade\\Controller&action=createCostumer";
inline constexpr std::string_view kFilteredTablesTarget =
    "/action?controller=Sales\\V1\\Rest\\TabelaDePreco\\Controller&action=getFilteredTables";

struct FormPart {
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// The parts of a multipart/form-data body whose Content-Type (with its
// boundary) is given; unset when the body is not well formed.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body);

// Lowercase hex SHA-1, as the file store states a file's checksum.
std::string sha1Hex(std::string_view bytes);

struct StoredFile {
  int64_t id = 0;
  std::string fileName;     // as the form part named it
  std::string contentType;  // of the form part
  std::string bytes;
  std::string checksum;
};

struct StoredUnit {
  int64_t id = 0;
  std::string codigo;
  std::string fieldsJson;  // the last "fields" the unit was created or updated with
  std::optional<int64_t> imageId;
};

class BusinessSystemSim {
 public:
  struct Credentials {
    std::string basic;   // whole Authorization value the store endpoints accept
    std::string bearer;  // token the REST API accepts
  };

  explicit BusinessSystemSim(Credentials credentials, uint16_t port = 0);

  SimServer& server() { return server_; }
  std::string baseUrl() const { return server_.baseUrl(); }

  // Replaces the simulated behaviour of one endpoint by a script (the request
  // is still recorded). Paths: "/loja/api-checkout", "/loja/api-pos-order-detail",
  // "/unidade", "/file", and the two action targets above.
  void script(std::string_view endpoint, SimHandler handler);

  // A unit that exists before the test, with its image in the file store
  // when bytes are given. Adding the same code twice makes two units.
  int64_t addUnit(const std::string& codigo, const std::optional<std::string>& imageBytes = std::nullopt);

  std::vector<StoredFile> files() const;
  std::vector<StoredUnit> units() const;
  std::vector<SimRequest> requests() const { return server_.requests(); }
  // Requests whose target without the query is `path`.
  std::vector<SimRequest> requestsTo(std::string_view path) const;

 private:
  SimReply answer(const SimRequest& request);
  SimReply checkout(const SimRequest& request);
  SimReply orderDetail(const SimRequest& request);
  SimReply lookup(const SimRequest& request);
  SimReply storeFile(const SimRequest& request);
  SimReply createCostumer(const SimRequest& request);
  SimReply filteredTables(const SimRequest& request);
  std::string unitJson(const StoredUnit& unit) const;

  Credentials credentials_;
  mutable std::mutex lock_;
  std::map<std::string, SimHandler, std::less<>> scripts_;
  std::vector<StoredFile> files_;
  std::vector<StoredUnit> units_;
  int64_t nextFileId_ = 41;
  int64_t nextUnitId_ = 7000;
  SimServer server_;
};

}  // namespace zavivede::sim
