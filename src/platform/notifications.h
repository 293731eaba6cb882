#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

// Desktop notifications that can ask the user something, through the
// desktop's notification server (org.freedesktop.Notifications, version 1.2
// of freedesktop.org's notification protocol) on the session bus.
//
// The client has a bus connection and a thread of its own: a question asked
// from the API's thread is shown whether or not a panel shows the status icon
// (whose bus belongs to the menu's loop), and no caller ever waits on the bus.
// Every public call may come from any thread; it hands the work to the
// client's thread and returns. What comes of it is told through the callbacks,
// which run on the client's thread, one at a time: they must not wait on the
// bus nor on the client (posting again from one is fine).
namespace zavivede::platform {

struct Notice {
  std::string summary;  // one line, plain text
  std::string body;     // plain text: where the server reads markup, it is escaped
  // The buttons, in order: the key that comes back when the user picks one,
  // and the label the user reads.
  std::vector<std::pair<std::string, std::string>> actions;
  int32_t expireMs = -1;  // -1: the server's own time; 0: until answered or withdrawn
  uint32_t replaces = 0;  // an earlier notice's id: shown in its place
  bool urgent = false;    // urgency "critical" (2)
};

class Notifications {
 public:
  // The notice's id, or why it was not shown.
  using Shown = std::function<void(Result<uint32_t>)>;
  // The key of the action the user chose, or unset when the notice went
  // without one.
  using Answered = std::function<void(std::optional<std::string>)>;

  // How long the server has to answer any call (its capabilities, a notice):
  // a server that hangs must not keep a question open for ever.
  static constexpr std::chrono::milliseconds kCallDeadline{5000};

  // What a flood of posts can make the client keep. A post beyond
  // kMaxQueued, while the client's thread has not taken up the earlier ones,
  // is refused by post() itself. Notices the client holds at once (waiting
  // for the server's capabilities, for its answer to Notify, or for the
  // user's answer to a question) are at most kMaxOpen: a post beyond that is
  // refused through `shown`. A plain notice without `answered` is let go
  // once shown. Withdrawals beyond kMaxQueued waiting are dropped, with a
  // line in the log.
  static constexpr size_t kMaxQueued = 64;
  static constexpr size_t kMaxOpen = 64;
  // What one notice may carry. Longer texts are cut at a character, with
  // "…"; a notice with more actions or a key out of bounds is refused.
  static constexpr size_t kMaxSummaryBytes = 1024;
  static constexpr size_t kMaxBodyBytes = 8192;
  static constexpr size_t kMaxActions = 8;
  static constexpr size_t kMaxActionKeyBytes = 64;
  static constexpr size_t kMaxActionLabelBytes = 256;

  struct Options {
    // Where the session bus is found: DBUS_SESSION_BUS_ADDRESS, or else the
    // socket "bus" in XDG_RUNTIME_DIR.
    Environment environment;
    std::string appName;   // "ZaVivede"
    std::string iconName;  // the theme icon's name, "zavivede"; empty: none
    std::chrono::milliseconds callDeadline = kCallDeadline;
  };

  // Starts the client's thread. Nothing is connected yet: the bus is reached
  // at the first post.
  static Result<std::unique_ptr<Notifications>> start(Options options);
  // Every notice still waiting is refused (`shown` with a reason) and every
  // open question is answered unset and taken off the screen, on the
  // client's thread, before the destructor returns; it waits for no answer
  // from the bus (what is still unsent gets a fraction of a second). Never
  // from a callback: it joins the thread that runs them.
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows the notice. `shown` is called once: with the id the server gave
  // it, or with the reason it could not be shown (no session bus, no
  // notification server, a server that cannot show actions when the notice
  // has some, a server that did not answer within the deadline, too many
  // notices open). `answered`, when given, is called once after a
  // successful `shown`: with the key the user chose of those the notice
  // offers, or unset when the notice closed without one (dismissed,
  // expired, withdrawn, replaced by another notice, the server or the bus
  // gone, the client ending). Only the current owner of the server's name
  // can answer: whatever another client of the bus sends is ignored.
  //
  // An error here (the queue is full, the notice is out of bounds, the
  // client is ending) means neither callback will be called.
  [[nodiscard]] Result<void> post(Notice notice, Shown shown, Answered answered = {});

  // Takes the notice off the screen (CloseNotification). A question still
  // open is answered unset at once.
  void withdraw(uint32_t id);

 private:
  struct Loop;
  explicit Notifications(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace zavivede::platform
