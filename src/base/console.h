#pragma once

#include <string>
#include <string_view>
#include <vector>

// The agent's two output streams: plain progress lines on standard output and
// the timestamped logger on standard error. Every call writes its text with one
// write under a lock, so lines of concurrent handlers never mix inside a line.
namespace zavivede::console {

// Writes the text and a line feed to standard output.
void line(std::string_view text);

// Writes the text as it is (no line feed added) to standard output.
void text(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error.
void log(std::string_view message);

// The logger's prefix for the current local time, "YYYY/MM/DD HH:MM:SS ".
std::string timestamp();

// The secrets of the request served on this thread. The frame opens a scope
// around every handler; what the handler learns that must never be shown (a
// session, a PIN, a password, a credential) it adds with addSecret, and every
// line this thread writes to either stream from then on has each occurrence
// of each secret masked, whatever the line was built from.
class SecretScope {
 public:
  SecretScope();
  ~SecretScope();
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;

 private:
  friend void addSecret(std::string_view secret);
  friend std::string maskSecrets(std::string_view text);
  SecretScope* outer_;
  std::vector<std::string> secrets_;
};

// Adds the secret to this thread's innermost scope; ignored outside of one
// and when shorter than kShortestMaskedSecret.
inline constexpr size_t kShortestMaskedSecret = 4;
void addSecret(std::string_view secret);

// The text with every secret of this thread's scopes masked, longest first.
std::string maskSecrets(std::string_view text);

// What stands in the place of a secret in anything written out.
inline constexpr std::string_view kMask = "***";

// Replaces every occurrence of the secret in the text by the mask. An empty
// secret leaves the text unchanged.
std::string maskSecret(std::string_view text, std::string_view secret);

}  // namespace zavivede::console
