#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/translation.h"
#include "menubar/headless_menu_bar.h"
#include "menubar/icon.h"
#include "menubar/menu.h"
#include "kit/eventually.h"
#include "kit/locales.h"
#include "kit/fake_commands.h"

using namespace zavivede;
namespace zt = zavivede::testing;
using namespace std::chrono_literals;
using menubar::HeadlessMenuBar;
using menubar::MenuItem;

namespace {

using zt::eventually;

std::vector<std::string> titles(const HeadlessMenuBar::State& state) {
  std::vector<std::string> out;
  for (const auto& entry : state.entries) out.push_back(entry.separator ? "---" : entry.title);
  return out;
}

TEST(MenuItem, AClickRunsItsActionWhereTheMenuBarSaysAndIsDroppedWhenNotTaken) {
  MenuItem bare("Sobre", "Sobre");
  EXPECT_FALSE(bare.click()) << "no action: dropped";

  std::vector<std::string> seen;
  bool take = true;
  MenuItem item("Sobre", "Sobre", [&](const MenuItem::Action& action) {
    seen.push_back("dispatched");
    return action();
  });
  EXPECT_FALSE(item.click()) << "no action yet";
  item.onClick([&] {
    seen.push_back("ran");
    return take;
  });
  EXPECT_TRUE(item.click());
  take = false;
  EXPECT_FALSE(item.click()) << "not taken: dropped";
  EXPECT_EQ(seen, (std::vector<std::string>{"dispatched", "ran", "dispatched", "ran"}));
}

// Threads of this process now.
size_t menuProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The menu of the agent, run on a loop thread of the test's own, with the
// login item in a temporary folder and a stand-in browser opener.
class MenuTest : public ::testing::Test {
 protected:
  void start(const std::string& launchDir) {
    config_.launchDir = launchDir;
    config_.storePageUrl = "https://store.test/loja/plugin";
    // Records the address, then holds until the test lets it go.
    config_.browserOpener = standIns_.script(
        "opener", "printf '%s\\n' \"$*\" >> '" + standIns_.logPath("opener") + "'\nwhile [ ! -e '" +
                      standIns_.dir() + "/release' ]; do sleep 0.01; done\nrm -f '" + standIns_.dir() + "/release'");
    ::testing::internal::CaptureStdout();
    loop_ = std::thread([this] {
      bar_.run([this] { menubar::onReady(bar_, config_); }, [this] { ++exits_; });
    });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      bar_.quit();
      loop_.join();
    }
  }

  bool menuComplete() { return titles(bar_.state()) == std::vector<std::string>{"Sair", "Sobre", "---"}; }

  void releaseOpener() { zt::writeFile(standIns_.dir() + "/release", ""); }

  zt::FakeCommands standIns_;
  menubar::MenuConfig config_;
  HeadlessMenuBar bar_;
  std::thread loop_;
  std::atomic<int> exits_ = 0;
};

TEST_F(MenuTest, StartsCompleteWithTheLoginItemAndQuitsOnSair) {
  zt::TempDir home;
  std::string dir = menubar::autostartDirFor(std::nullopt, home.path());
  start(dir);
  ASSERT_TRUE(eventually([&] { return menuComplete(); }));

  auto state = bar_.state();
  EXPECT_TRUE(state.statusItem);
  EXPECT_EQ(state.tooltip, "ZAVIVEDE");
  EXPECT_TRUE(state.templateIcon);
  EXPECT_TRUE(std::equal(state.icon.begin(), state.icon.end(), menubar::icon::data.begin(),
                         menubar::icon::data.end()));
  EXPECT_EQ(state.entries[0].tooltip, "Fechar plugin");
  EXPECT_EQ(state.entries[1].tooltip, "Sobre");
  EXPECT_TRUE(menubar::App({"ZaVivede", "", dir}).IsEnabled());

  // A click from any thread runs its action on the loop.
  std::thread::id ranOn;
  auto probe = bar_.addItem("Probe", "probe");
  probe->onClick([&] {
    ranOn = std::this_thread::get_id();
    return true;
  });
  EXPECT_TRUE(probe->click());
  EXPECT_EQ(ranOn, loop_.get_id());

  auto quit = bar_.item("Sair");
  ASSERT_TRUE(quit->click());
  loop_.join();
  EXPECT_FALSE(quit->click()) << "quits once";
  bar_.quit();  // a second request changes nothing
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(out.rfind("Enabling app...Done!", 0), 0u) << out;
  EXPECT_NE(out.find("Requesting quit\nFinished quitting\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Requesting quit", out.find("Requesting quit") + 1), std::string::npos) << out;
  EXPECT_TRUE(bar_.state().quitting);
}

// The lines of a submenu as the state has them: title, tooltip, and "off"
// for a line that is not enabled.
std::vector<std::string> lines(const HeadlessMenuBar::Entry& entry) {
  std::vector<std::string> out;
  for (const auto& child : entry.children) {
    out.push_back(child.title + " / " + child.tooltip + (child.enabled ? "" : " off"));
  }
  return out;
}

TEST_F(MenuTest, ASubmenuAfterTheMenuShowsTheItemsItIsGivenFromAnyThread) {
  zt::TempDir home;
  start(menubar::autostartDirFor(std::nullopt, home.path()));
  ASSERT_TRUE(eventually([&] { return menuComplete(); }));
  auto sites = bar_.addSubmenu("Sites", "Sites permitidos", "Nenhum site");
  auto state = bar_.state();
  ASSERT_EQ(titles(state), (std::vector<std::string>{"Sair", "Sobre", "---", "Sites"}));
  const auto& entry = state.entries[3];
  EXPECT_EQ(entry.submenu, sites);
  EXPECT_EQ(entry.tooltip, "Sites permitidos");
  EXPECT_EQ(entry.item, nullptr) << "a submenu opens, it takes no click";
  EXPECT_EQ(bar_.item("Sites"), nullptr);
  ASSERT_EQ(lines(entry), std::vector<std::string>{"Nenhum site /  off"});
  EXPECT_FALSE(entry.children[0].item->click());

  // Each action says on which thread it ran; "b" does not take its clicks.
  std::mutex ranLock;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  auto action = [&](std::string name, bool takes) {
    return [&, name, takes] {
      std::lock_guard guard(ranLock);
      ran.emplace_back(name, std::this_thread::get_id());
      return takes;
    };
  };
  std::thread owner([&] {
    sites->setItems({{"https://a.test", "Esquecer https://a.test", true, action("a", true)},
                     {"https://b.test", "", true, action("b", false)},
                     {"https://c.test", "", false, action("c", true)},
                     {"https://d.test", "", true, nullptr}});
  });
  owner.join();
  // Shown once setItems has returned.
  state = bar_.state();
  EXPECT_EQ(lines(state.entries[3]),
            (std::vector<std::string>{"https://a.test / Esquecer https://a.test", "https://b.test / ",
                                      "https://c.test /  off", "https://d.test / "}));
  EXPECT_EQ(titles(state), (std::vector<std::string>{"Sair", "Sobre", "---", "Sites"}));
  const auto& children = state.entries[3].children;
  EXPECT_TRUE(children[0].item->click());
  EXPECT_FALSE(children[1].item->click()) << "not taken: dropped";
  EXPECT_FALSE(children[2].item->click()) << "not enabled: nothing runs";
  EXPECT_FALSE(children[3].item->click()) << "no action";
  {
    std::lock_guard guard(ranLock);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], std::make_pair(std::string("a"), loop_.get_id()));
    EXPECT_EQ(ran[1], std::make_pair(std::string("b"), loop_.get_id()));
  }

  // An action may change its own submenu: it runs on the loop, and the
  // change is carried out there at once.
  sites->setItems({{"https://a.test", "", true, [&] {
                      sites->setItems({});
                      return true;
                    }}});
  EXPECT_TRUE(bar_.state().entries[3].children[0].item->click());
  EXPECT_EQ(lines(bar_.state().entries[3]), std::vector<std::string>{"Nenhum site /  off"});

  bar_.quit();
  loop_.join();
  sites->setItems({{"late", "", true, nullptr}});  // the loop has ended: nothing changes, nothing waits
  EXPECT_EQ(lines(bar_.state().entries[3]), std::vector<std::string>{"Nenhum site /  off"});
  ::testing::internal::GetCapturedStdout();
}

TEST_F(MenuTest, ASubmenuShowsAtMostItsBoundOfItemsAndTextsCutAtACharacter) {
  zt::TempDir home;
  start(menubar::autostartDirFor(std::nullopt, home.path()));
  ASSERT_TRUE(eventually([&] { return menuComplete(); }));
  auto sites = bar_.addSubmenu("Sites", "", "Nenhum site");
  const size_t many = menubar::Submenu::kMaxItems + 50;
  // Two bytes a character: the bound falls inside one.
  const std::string longText = std::string("x") + [] {
    std::string t;
    for (size_t i = 0; i < menubar::Submenu::kMaxTextBytes; ++i) t += "\u00e9";
    return t;
  }();
  std::vector<menubar::Submenu::Item> items;
  for (size_t i = 0; i < many; ++i) items.push_back({std::to_string(i) + longText, "short", true, nullptr});
  items.front().title = std::string(menubar::Submenu::kMaxTextBytes, 'y');  // just fits
  ::testing::internal::CaptureStderr();
  sites->setItems(std::move(items));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("menu: the submenu Sites shows the first {} of its {} items",
                                 menubar::Submenu::kMaxItems, many)),
            std::string::npos)
      << err;

  auto children = bar_.state().entries.at(3).children;
  ASSERT_EQ(children.size(), menubar::Submenu::kMaxItems);
  EXPECT_EQ(children[0].title, std::string(menubar::Submenu::kMaxTextBytes, 'y'));
  for (size_t i = 1; i < children.size(); ++i) {
    const std::string& title = children[i].title;
    EXPECT_LE(title.size(), menubar::Submenu::kMaxTextBytes) << i;
    EXPECT_TRUE(title.starts_with(std::to_string(i) + "x\u00e9")) << i;
    EXPECT_TRUE(title.ends_with("\u00e9\u2026")) << i << ": " << title.substr(title.size() - 8);
    EXPECT_TRUE(isValidUtf8(title)) << i;
    EXPECT_EQ(children[i].tooltip, "short");
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(MenuTest, FailedLoginItemIsShownAndTheMenuIsCompletedAllTheSame) {
  zt::TempDir home;
  zt::writeFile(home.path() + "/.config", "not a folder");
  start(menubar::autostartDirFor(std::nullopt, home.path()));
  ASSERT_TRUE(eventually([&] { return menuComplete(); }));
  EXPECT_EQ(bar_.state().tooltip, "ZAVIVEDE");
  bar_.quit();
  loop_.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Enabling app...mkdir " + home.path() + "/.config: Not a directory");
  EXPECT_EQ(exits_, 1);
}

TEST_F(MenuTest, SobreOpensTheStorePageAndDropsClicksWhileTheOpenerRuns) {
  zt::TempDir home;
  start(menubar::autostartDirFor(std::nullopt, home.path()));
  ASSERT_TRUE(eventually([&] { return menuComplete(); }));
  auto about = bar_.item("Sobre");
  const size_t threads = menuProcessThreads();

  ASSERT_TRUE(about->click());
  ASSERT_TRUE(eventually([&] { return standIns_.calls("opener").size() == 1; }));
  // The opener is still running: "Sobre" takes no click now, and no thread
  // of ours waits for the opener.
  EXPECT_FALSE(about->click());
  EXPECT_FALSE(about->click());
  EXPECT_EQ(menuProcessThreads(), threads);
  releaseOpener();

  ASSERT_TRUE(eventually([&] { return about->click(); }));
  ASSERT_TRUE(eventually([&] { return standIns_.calls("opener").size() == 2; }));
  releaseOpener();
  // The opener takes its release away as it ends.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(standIns_.dir() + "/release"); }));
  EXPECT_EQ(standIns_.calls("opener"),
            (std::vector<std::string>{"https://store.test/loja/plugin", "https://store.test/loja/plugin"}));
  bar_.quit();
  loop_.join();
  ::testing::internal::GetCapturedStdout();
}

// Records the calls made on the menu bar, in order.
class RecordingMenuBar final : public menubar::MenuBar {
 public:
  void run(std::function<void()>, std::function<void()>) override {}
  void ready() override {}
  void setIcon(std::span<const uint8_t> image) override { record("icon " + std::to_string(image.size())); }
  void setAttentionIcon(std::span<const uint8_t> image) override {
    record("attention icon " + std::to_string(image.size()));
  }
  void setTooltip(std::string_view tooltip) override { record("tooltip " + std::string(tooltip)); }
  std::shared_ptr<MenuItem> addItem(std::string_view title, std::string_view tooltip) override {
    record("item " + std::string(title) + " / " + std::string(tooltip));
    return std::make_shared<MenuItem>(std::string(title), std::string(tooltip));
  }
  void addSeparator() override { record("separator"); }
  std::shared_ptr<menubar::Submenu> addSubmenu(std::string_view title, std::string_view tooltip,
                                               std::string_view emptyTitle) override {
    record("submenu " + std::string(title));
    return std::make_shared<menubar::Submenu>(std::string(title), std::string(tooltip), std::string(emptyTitle));
  }
  bool watch(int, std::function<bool()>) override {
    record("watch");
    return true;
  }
  void needAttention(std::string_view summary, std::string_view detail) override {
    record("attention " + std::string(summary) + " / " + std::string(detail));
  }
  void setAsking(std::optional<std::string> question) override { record("asking " + question.value_or("")); }
  void quit() override { record("quit"); }

  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

TEST(MenuReady, PlaceholderAndSairComeFirstThenTheLoginItemStepCompletesTheMenu) {
  zt::TempDir home;
  menubar::MenuConfig config;
  config.launchDir = menubar::autostartDirFor(std::nullopt, home.path());
  RecordingMenuBar bar;
  ::testing::internal::CaptureStdout();
  menubar::onReady(bar, config);
  std::vector<std::string> first = bar.calls();
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4),
            (std::vector<std::string>{"icon " + std::to_string(menubar::icon::data.size()),
                                      "attention icon " + std::to_string(menubar::icon::attentionData.size()),
                                      "tooltip " + menubar::placeholderTooltip(), "item Sair / Fechar plugin"}));
  ASSERT_TRUE(eventually([&] { return bar.calls().size() == 7; }));
  std::vector<std::string> all = bar.calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
            (std::vector<std::string>{"tooltip ZAVIVEDE", "item Sobre / Sobre", "separator"}));
  EXPECT_EQ(menubar::placeholderTooltip(), "ZaVivede: starting…");
  if (zt::isLocaleInstalled("pt_BR.UTF-8")) {
    zavivede::useLanguage(ZV_CATALOGUE_DIR, "pt_BR.UTF-8");
    EXPECT_EQ(menubar::placeholderTooltip(), "ZaVivede: iniciando…");
    zavivede::useLanguage("", "C");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Enabling app...Done!");
}

// A login item the user chose to keep: what follows "Enabling app..." says so
// on the same line, the file is untouched and the menu is completed.
TEST(MenuReady, AKeptLoginItemIsSaidOnTheSameLine) {
  struct Case {
    std::string what;
    std::string content;
    bool symlink;
    std::string said;  // after "Enabling app...", with the entry's path for {}
  };
  const std::string entry = "[Desktop Entry]\nType=Application\nName=ZaVivede\nExec=zavivede\n";
  const Case cases[] = {
      {"switched off", entry + "Hidden=true\n", false, "left off by the user"},
      {"a symbolic link", entry, true, "left as it is: {} is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir home;
    std::string dir = menubar::autostartDirFor(std::nullopt, home.path());
    std::filesystem::create_directories(dir);
    std::string file = dir + "/ZaVivede.desktop";
    zt::writeFile(c.symlink ? home.path() + "/elsewhere.desktop" : file, c.content);
    if (c.symlink) std::filesystem::create_symlink(home.path() + "/elsewhere.desktop", file);

    menubar::MenuConfig config;
    config.launchDir = dir;
    RecordingMenuBar bar;
    ::testing::internal::CaptureStdout();
    menubar::enableAndAddAbout(bar, config);
    ASSERT_TRUE(eventually([&] { return bar.calls().size() == 3; }));
    std::string said = c.said;
    if (size_t at = said.find("{}"); at != std::string::npos) said.replace(at, 2, file);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Enabling app..." + said);
    EXPECT_EQ(zt::readFile(file), c.content);
    EXPECT_EQ(bar.calls(), (std::vector<std::string>{"tooltip ZAVIVEDE", "item Sobre / Sobre", "separator"}));
  }
}

TEST(MenuConfig, DefaultsAreTheAgentsOwn) {
  menubar::MenuConfig config;
  EXPECT_EQ(config.launchDir, menubar::launchDir);
  EXPECT_EQ(config.storePageUrl, build::storePageUrl);
  EXPECT_NE(config.storePageUrl.find("/loja/plugin"), std::string::npos);
  EXPECT_EQ(config.browserOpener, "xdg-open");
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The sizes a panel asks of a status icon, largest first.
constexpr int kTrayIconSizes[] = {64, 48, 32, 24, 22, 16};

TEST(Icon, IsAnIcoFileOfEveryTraySizeWithAlpha) {
  const auto& d = menubar::icon::data;
  ASSERT_GE(d.size(), 6u);
  EXPECT_EQ(le16(&d[0]), 0);  // reserved
  EXPECT_EQ(le16(&d[2]), 1);  // icon
  ASSERT_EQ(le16(&d[4]), std::size(kTrayIconSizes));
  size_t next = 6 + 16 * std::size(kTrayIconSizes);  // the images follow the directory, in its order
  for (size_t i = 0; i < std::size(kTrayIconSizes); ++i) {
    const int side = kTrayIconSizes[i];
    SCOPED_TRACE(side);
    const uint8_t* entry = &d[6 + 16 * i];
    EXPECT_EQ(entry[0], side);
    EXPECT_EQ(entry[1], side);
    EXPECT_EQ(le16(entry + 4), 1);   // planes
    EXPECT_EQ(le16(entry + 6), 32);  // bits per pixel
    const size_t maskRow = (side + 31) / 32 * 4;
    const size_t size = 40 + side * side * 4 + maskRow * side;
    EXPECT_EQ(le32(entry + 8), size);
    ASSERT_EQ(le32(entry + 12), next);
    ASSERT_LE(next + size, d.size());

    const uint8_t* bmp = &d[next];
    next += size;
    EXPECT_EQ(le32(bmp), 40u);
    EXPECT_EQ(le32(bmp + 4), static_cast<uint32_t>(side));
    EXPECT_EQ(le32(bmp + 8), static_cast<uint32_t>(side * 2));  // colour and mask halves
    EXPECT_EQ(le16(bmp + 14), 32);
    EXPECT_EQ(le32(bmp + 16), 0u);  // uncompressed

    // The shape lives in the alpha channel, and the mask agrees with it for
    // readers that ignore alpha; the rest is transparent.
    const uint8_t* pixels = bmp + 40;
    const uint8_t* mask = pixels + side * side * 4;
    int opaque = 0, clear = 0;
    for (int row = 0; row < side; ++row) {
      for (int col = 0; col < side; ++col) {
        const uint8_t* px = pixels + (row * side + col) * 4;
        uint8_t alpha = px[3];
        bool masked = mask[row * maskRow + col / 8] & (0x80 >> (col % 8));
        EXPECT_EQ(masked, alpha == 0) << row << "," << col;
        if (alpha == 255) {
          ++opaque;
          EXPECT_GE(px[1], px[2]) << "teal green and white: never more red than green";
        }
        if (alpha == 0) ++clear;
      }
    }
    EXPECT_GT(opaque, side * side / 5);
    EXPECT_GT(clear, side * side / 3);
  }
  EXPECT_EQ(next, d.size()) << "nothing after the last image";
}

}  // namespace

// The loop's changes as a backend sees them, with the thread each ran on.
class ChangeRecordingBar final : public menubar::LoopMenuBar {
 public:
  using LoopMenuBar::Change;
  struct Seen {
    Change what;
    std::thread::id thread;
    std::optional<std::string> attention;
    std::optional<std::string> asking;
  };
  std::vector<Seen> seen() {
    std::lock_guard guard(seenLock_);
    return seen_;
  }

 protected:
  void changed(Change what) override {
    std::lock_guard guard(seenLock_);
    auto now = state();
    seen_.push_back({what, std::this_thread::get_id(), now.attention, now.asking});
  }

 private:
  std::mutex seenLock_;
  std::vector<Seen> seen_;
};

// The API's thread tells why the agent cannot serve whenever it finds out:
// before the loop runs, or just before it quits the agent. Either way the
// backend shows it on the loop, after the status item exists, and before the
// loop ends.
TEST(LoopMenuBar, AttentionFromAnotherThreadIsShownOnTheLoopEvenJustBeforeQuit) {
  using Change = ChangeRecordingBar::Change;
  for (bool beforeRun : {true, false}) {
    SCOPED_TRACE(beforeRun ? "told before the loop runs" : "told just before quit");
    ChangeRecordingBar bar;
    std::atomic<bool> readyRan = false;
    if (beforeRun) bar.needAttention("Port in use", "port 1 is held");
    std::thread loop([&] { bar.run([&] { readyRan = true; }, nullptr); });
    if (!beforeRun) {
      ASSERT_TRUE(eventually([&] { return readyRan.load(); }));
      std::thread api([&] {
        bar.needAttention("Port in use", "port 1 is held");
        bar.quit();
      });
      api.join();
    } else {
      ASSERT_TRUE(eventually([&] {
        auto seen = bar.seen();
        return std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.what == Change::attention; });
      }));
      bar.quit();
    }
    loop.join();

    std::vector<ChangeRecordingBar::Seen> seen = bar.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].what, Change::statusItem);
    EXPECT_EQ(seen[1].what, Change::attention);
    EXPECT_EQ(seen[1].attention, std::optional<std::string>("port 1 is held"));
    EXPECT_EQ(seen[0].thread, seen[1].thread) << "both on the loop";
    EXPECT_NE(seen[1].thread, std::this_thread::get_id());
    EXPECT_EQ(bar.state().attention, std::optional<std::string>("port 1 is held"));
    EXPECT_EQ(bar.state().attentionSummary, "Port in use");
    bar.needAttention("Gone", "after the end");  // dropped, without waiting
    EXPECT_EQ(bar.seen().size(), 2u);
  }
}

// A question is set and cleared from whatever thread asks the user, before
// the loop runs or while it does, without waiting; the loop shows the
// question of the moment, once however often it changed in between.
TEST(LoopMenuBar, AQuestionIsShownOnTheLoopUntilItIsClearedAndApartFromTheReasonItCannotServe) {
  using Change = ChangeRecordingBar::Change;
  ChangeRecordingBar bar;
  auto askings = [&] {
    std::vector<ChangeRecordingBar::Seen> out;
    for (const auto& seen : bar.seen()) {
      if (seen.what == Change::asking) out.push_back(seen);
    }
    return out;
  };
  bar.setAsking("Permitir https://a.test?");
  bar.setAsking("Permitir https://b.test?");
  std::thread loop([&] { bar.run(nullptr, nullptr); });
  ASSERT_TRUE(eventually([&] { return !askings().empty(); }));
  auto first = askings();
  ASSERT_EQ(first.size(), 1u) << "one change for both";
  EXPECT_EQ(first[0].asking, std::optional<std::string>("Permitir https://b.test?"));
  EXPECT_EQ(first[0].thread, loop.get_id());
  EXPECT_EQ(bar.seen().front().what, Change::statusItem) << "after the status item exists";

  std::thread api([&] {
    bar.needAttention("Port in use", "port 1 is held");
    bar.setAsking(std::nullopt);
  });
  api.join();
  ASSERT_TRUE(eventually([&] { return askings().size() == 2; }));
  EXPECT_EQ(askings()[1].asking, std::nullopt);
  auto state = bar.state();
  EXPECT_EQ(state.asking, std::nullopt);
  EXPECT_EQ(state.attention, std::optional<std::string>("port 1 is held")) << "the reason stays";
  bar.quit();
  loop.join();
  bar.setAsking("after the end");  // dropped, without waiting
  EXPECT_EQ(askings().size(), 2u);
  EXPECT_EQ(bar.state().asking, std::nullopt);
}
