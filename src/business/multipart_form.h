#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// A multipart/form-data body written in memory, whole or around a part
// whose bytes are sent from elsewhere.
namespace zavivede::business {

class MultipartForm {
 public:
  // A form with a boundary of 60 hex digits drawn from the secure random
  // source.
  static Result<MultipartForm> create();
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" + the boundary.
  std::string contentType() const;

  // Starts a file part: its Content-Disposition names the field and the file
  // (backslashes and double quotes in both escaped with a backslash), its
  // Content-Type is application/octet-stream. The part's bytes follow with
  // append().
  void startFilePart(std::string_view fieldName, std::string_view fileName);
  void append(std::string_view bytes) { body_.append(bytes); }
  void reserve(size_t bytes) { body_.reserve(bytes); }
  // Writes the closing boundary.
  void close();

  const std::string& body() const { return body_; }
  // What was written so far, handed over; the form goes on from empty, so
  // that a large part's bytes can be sent in between from elsewhere instead
  // of being copied into the form.
  std::string take() { return std::exchange(body_, {}); }

 private:
  std::string boundary_;
  std::string body_;
  bool started_ = false;
};

}  // namespace zavivede::business
