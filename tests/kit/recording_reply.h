#pragma once

#include <string>

#include "http/server/http_types.h"

namespace zavivede::testing {

// A reply writer that keeps what a handler wrote, for tests of handlers and
// reply forms that need no socket.
class RecordingReply : public http::ReplyWriter {
 public:
  http::Fields& header() override { return fields; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<void> write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return {};
  }

  int status = 0;
  http::Fields fields;
  std::string body;
};

}  // namespace zavivede::testing
