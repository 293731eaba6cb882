#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The agent's two output streams: plain progress lines on standard output and
// the timestamped logger on standard error. Every call writes its text with one
// write under a lock, so lines of concurrent handlers never mix inside a line.
//
// Every text is written as a terminal may show it (escapeControls, base/text.h):
// a control character, DEL, a C1 control or a byte that is no UTF-8 becomes a
// visible escape ("\x1b", "\r", "\n"), whoever built the text and from what.
// A name, a reply or a page's field can then neither run a terminal's escapes
// nor start a line of its own that a reader would take for the agent's. The
// only line feeds written as such are those of the message's own layout: the
// one that ends a line or a log message, and those between the lines of a
// message given as several lines (lines(), and log() with several lines).
namespace zavivede::console {

// Writes the text and a line feed to standard output.
void line(std::string_view text);

// Writes the text (no line feed added) to standard output: part of a line.
void text(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error.
void log(std::string_view message);

// The logger's prefix for the current local time, "YYYY/MM/DD HH:MM:SS ".
std::string timestamp();

// What one request writes: the same two streams, with every occurrence of
// each secret the request knows masked. The frame gives every request one
// (in its RequestScope); what the request learns that must never be shown (a
// session, a PIN, a password, a credential) it adds with addSecret, and every
// line written through it from then on has each secret masked, whatever the
// line was built from. Another request's lines are not touched by it.
class Output {
 public:
  // Where a sink's texts were meant to go.
  enum class Stream { line, text, log };
  using Sink = std::function<void(Stream, std::string_view)>;

  Output() = default;
  // Hands every text, masked, to the sink instead of writing it out: for
  // tests and fuzz targets that read what a request writes.
  explicit Output(Sink sink) : sink_(std::move(sink)) {}
  // Wipes the secrets it kept.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Ignored when shorter than kShortestMaskedSecret. Safe from any thread.
  void addSecret(std::string_view secret);

  // The text with every secret masked, longest first.
  std::string mask(std::string_view text) const;

  // From now on every line written through it starts with `tag` (after the
  // logger's timestamp): a request of a web site names the site on each of
  // its lines, so that a reader of the log can tell whose lines they are.
  void tag(std::string tag);

  // As console::line, console::text and console::log, masked.
  void line(std::string_view text) const;
  void text(std::string_view text) const;
  void log(std::string_view message) const;
  // Several lines on standard output in one write, each as line() writes it
  // (hundreds of certificate names cost one system call).
  void lines(std::span<const std::string> texts) const;
  void lines(std::initializer_list<std::string_view> texts) const;
  // One log message of several lines: the first after the timestamp, the
  // others below it as they are (an abandoned request's reason, then where).
  void log(std::initializer_list<std::string_view> lines) const;

 private:
  // The lines as written, each masked, tagged and escaped, joined by line
  // feeds.
  std::string prepared(std::span<const std::string_view> lines, bool startsLine) const;

  mutable std::mutex lock_;
  std::vector<std::string> secrets_;
  std::string tag_;
  // Whether the next text() starts a line: the last one ended with one.
  mutable bool atLineStart_ = true;
  Sink sink_;
};

inline constexpr size_t kShortestMaskedSecret = 4;

// What stands in the place of a secret in anything written out.
inline constexpr std::string_view kMask = "***";

// Replaces every occurrence of the secret in the text by the mask. An empty
// secret leaves the text unchanged.
std::string maskSecret(std::string_view text, std::string_view secret);

}  // namespace zavivede::console
