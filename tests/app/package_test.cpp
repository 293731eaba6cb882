// The Debian package, built from this build by CPack into a folder of the
// test's own, unpacked into a temporary root and run from there; nothing is
// installed into the machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "menubar/icon.h"
#include "kit/eventually.h"
#include "menubar/icon_pixmap.h"
#include "kit/png_image.h"
#include "platform/command_runner.h"
#include "kit/agent_process.h"
#include "kit/locales.h"
#include "kit/fake_commands.h"
#include "kit/test_http.h"

using namespace zavivede;
namespace zt = zavivede::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A tool's standard output, read to its end, and its failure if it failed.
struct ToolRun {
  std::string out;
  std::optional<Error> error;
  bool ok() const { return !error; }
  std::string failure() const { return (error ? error->message : "") + "\n" + out; }
};

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
  auto outcome = platform::runCommand(program, args, platform::Capture::output);
  return {outcome.output, outcome.error};
}

// The package of this build, made in a temporary folder.
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path build = fs::path(ZV_AGENT_BINARY).parent_path();
    ToolRun made = runTool("/usr/bin/cpack", {"-G", "DEB", "--config", (build / "CPackConfig.cmake").string(), "-B",
                                          out_.path()});
    ASSERT_TRUE(made.ok()) << made.failure();
    for (const auto& entry : fs::directory_iterator(out_.path())) {
      if (entry.path().extension() == ".deb") deb_ = entry.path().string();
    }
    ASSERT_FALSE(deb_.empty()) << made.out;
  }

  zt::TempDir out_;
  std::string deb_;
};

// The sizes of the icon theme's PNGs; "scalable" holds the SVG itself.
constexpr int kThemeSides[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The icon and its attention variant, by their names in the theme.
constexpr const char* kThemeNames[] = {"zavivede", "zavivede-attention"};

std::string themePng(int side, std::string_view name = "zavivede") {
  return "./usr/share/icons/hicolor/" + std::to_string(side) + "x" + std::to_string(side) + "/apps/" +
         std::string(name) + ".png";
}
const std::string kThemeSvg = "./usr/share/icons/hicolor/scalable/apps/zavivede.svg";
const std::string kThemeAttentionSvg = "./usr/share/icons/hicolor/scalable/apps/zavivede-attention.svg";
const std::string kBrazilianCatalogue = "./usr/share/locale/pt_BR/LC_MESSAGES/zavivede.mo";
const std::string kBrazilianManual = "./usr/share/man/pt_BR/man1/zavivede.1.gz";

TEST_F(Package, HoldsTheAgentItsIconMenuEntryAndManualAndTheUnpackedAgentAnswers) {
  EXPECT_EQ(fs::path(deb_).filename().string().rfind("zavivede_", 0), 0u) << deb_;
  EXPECT_TRUE(deb_.ends_with("_amd64.deb")) << deb_;

  ToolRun listed = runTool("/usr/bin/dpkg-deb", {"-c", deb_});
  ASSERT_TRUE(listed.ok()) << listed.failure();
  std::vector<std::string> paths = {"./usr/bin/zavivede", kThemeSvg, kThemeAttentionSvg,
                                    "./usr/share/applications/zavivede.desktop",
                                    "./usr/share/man/man1/zavivede.1.gz", kBrazilianManual,
                                    "./usr/share/doc/zavivede/copyright",
                                    "./usr/share/doc/zavivede/changelog.gz", kBrazilianCatalogue};
  for (int side : kThemeSides) {
    for (const char* name : kThemeNames) paths.push_back(themePng(side, name));
  }
  for (const std::string& path : paths) {
    EXPECT_NE(listed.out.find(" " + path + "\n"), std::string::npos) << path << "\n" << listed.out;
  }
  ToolRun depends = runTool("/usr/bin/dpkg-deb", {"-f", deb_, "Depends"});
  EXPECT_NE(depends.out.find("libc6"), std::string::npos) << "computed from the binary: " << depends.out;
  for (std::string needed : {"lsof", "procps", "xdg-utils"}) {
    EXPECT_NE(depends.out.find(needed), std::string::npos) << needed << ": " << depends.out;
  }

  zt::TempDir root;
  ToolRun unpacked = runTool("/usr/bin/dpkg-deb", {"-x", deb_, root.path()});
  ASSERT_TRUE(unpacked.ok()) << unpacked.failure();

  // The program and its package carry one version.
  ToolRun version = runTool("/usr/bin/dpkg-deb", {"-f", deb_, "Version"});
  ASSERT_TRUE(version.ok()) << version.failure();
  ToolRun told = runTool(root.path() + "/usr/bin/zavivede", {"--version"});
  ASSERT_TRUE(told.ok()) << told.failure();
  EXPECT_EQ(told.out, "zavivede " + version.out) << version.out;

  ToolRun valid = runTool("/usr/bin/desktop-file-validate", {root.path() + "/usr/share/applications/zavivede.desktop"});
  EXPECT_TRUE(valid.ok()) << valid.failure();
  EXPECT_EQ(valid.out, "");

  // The icon theme: a PNG of each size drawn from the SVG, which is there
  // too, for the icon and its attention variant; the ones of 64 pixels are
  // the tray's.
  for (const char* name : kThemeNames) {
    for (int side : kThemeSides) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(side));
      std::string installed = zt::readFile(root.path() + "/" + themePng(side, name));
      auto png = zt::readPng(installed);
      ASSERT_TRUE(png) << png.error().message;
      EXPECT_EQ(png->width, side);
      EXPECT_EQ(png->height, side);
      EXPECT_TRUE(installed ==
                  zt::readFile(std::string(ZV_ICON_DIR) + "/" + name + "-" + std::to_string(side) + ".png"));
      if (side == 64) {
        auto icon = menubar::decodeIco(std::string_view(name) == "zavivede" ? menubar::icon::data
                                                                              : menubar::icon::attentionData);
        ASSERT_TRUE(icon);
        EXPECT_TRUE(png->argb == icon->front().argb) << "the PNG shows the built-in picture";
      }
    }
  }
  EXPECT_EQ(zt::readFile(root.path() + "/" + kThemeSvg), zt::readFile(ZV_ICON_SVG));
  EXPECT_EQ(zt::readFile(root.path() + "/" + kThemeAttentionSvg), zt::readFile(ZV_ATTENTION_SVG));

  // The catalogue the build made, found by the unpacked agent beside its bin
  // folder as the installed one finds /usr/share/locale.
  EXPECT_TRUE(zt::readFile(root.path() + "/" + kBrazilianCatalogue) ==
              zt::readFile(std::string(ZV_CATALOGUE_DIR) + "/pt_BR/LC_MESSAGES/zavivede.mo"));
  if (zt::isLocaleInstalled("pt_BR.UTF-8")) {
    zt::ProcessOptions refused;
    refused.program = root.path() + "/usr/bin/zavivede";
    refused.args = {"--frobnicate"};
    refused.env = {"PATH=/usr/bin:/bin", "LANG=pt_BR.UTF-8"};
    zt::ChildProcess process(refused);
    EXPECT_EQ(process.waitExit(), 2);
    EXPECT_TRUE(process.waitForErr("zavivede: argumento desconhecido '--frobnicate'\nUso: zavivede "))
        << process.err();
  }

  // The manual page in the reader's language, as man finds it: the
  // Brazilian one under a pt_BR locale, the English one otherwise; both say
  // where the log goes.
  if (fs::exists("/usr/bin/man")) {
    struct Case {
      std::string lang;
      std::string page;
      std::string heading;
    };
    const Case cases[] = {{"LANG=pt_BR.UTF-8", kBrazilianManual, "REGISTRO"},
                          {"LANG=C.UTF-8", "./usr/share/man/man1/zavivede.1.gz", "LOG"}};
    for (const Case& c : cases) {
      if (c.lang == "LANG=pt_BR.UTF-8" && !zt::isLocaleInstalled("pt_BR.UTF-8")) continue;
      SCOPED_TRACE(c.lang);
      zt::ProcessOptions where;
      where.program = "/usr/bin/man";
      where.args = {"-w", "zavivede"};
      where.env = {"PATH=/usr/bin:/bin", c.lang, "MANPATH=" + root.path() + "/usr/share/man"};
      zt::ChildProcess found(where);
      EXPECT_EQ(found.waitExit(), 0) << found.err();
      EXPECT_EQ(found.out(), fs::path(root.path() + "/" + c.page).lexically_normal().string() + "\n");
      ToolRun page = runTool("/bin/zcat", {root.path() + "/" + c.page});
      ASSERT_TRUE(page.ok()) << page.failure();
      EXPECT_NE(page.out.find(".SH " + c.heading + "\n"), std::string::npos);
      EXPECT_NE(page.out.find("app-ZaVivede@autostart.service"), std::string::npos);
    }
    EXPECT_EQ(runTool("/bin/zcat", {root.path() + "/" + kBrazilianManual}).out,
              zt::readFile(std::string(ZV_TESTS_DIR) + "/../packaging/zavivede.pt_BR.1"));
  }

  // Started from the unpacked root on a port of this test's own.
  zt::TempDir home;
  uint16_t port = zt::reservePort();
  zt::ProcessOptions options;
  options.program = root.path() + "/usr/bin/zavivede";
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "KX_VIRODI_API_PORT=" + std::to_string(port)};
  options.workingDirectory = home.path();
  zt::ChildProcess agent(options);
  ASSERT_TRUE(zt::eventually([&] { return zt::isListening(port); })) << agent.out() << agent.err();
  zt::TestReply ping = zt::httpGet(port, "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.header("Content-Type"), "image/jpg");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0) << agent.out() << agent.err();
}

// The time every file of the package carries: the caller's SOURCE_DATE_EPOCH,
// else the last commit's time.
std::optional<std::time_t> packageFileTime() {
  if (const char* set = std::getenv("SOURCE_DATE_EPOCH")) return std::stoll(set);
  ToolRun commit = runTool("/usr/bin/git", {"-C", std::string(ZV_TESTS_DIR) + "/..", "log", "-1", "--format=%ct"});
  if (!commit.ok()) return std::nullopt;
  return std::stoll(commit.out);
}

TEST_F(Package, FilesCarryTheCommitTimeAndTwoPackagesAreTheSame) {
  std::optional<std::time_t> when = packageFileTime();
  if (!when) GTEST_SKIP() << "not a git checkout";
  zt::TempDir tarDir;
  std::string tar = tarDir.path() + "/data.tar";
  ToolRun files = runTool("/bin/sh", {"-c", "dpkg-deb --fsys-tarfile \"$1\" > \"$2\"", "sh", deb_, tar});
  ASSERT_TRUE(files.ok()) << files.failure();
  // tar shows times in the local time zone, as localtime_r makes them.
  ToolRun listed = runTool("/bin/tar", {"--list", "--verbose", "--full-time", "--numeric-owner", "-f", tar});
  ASSERT_TRUE(listed.ok()) << listed.failure();
  std::tm parts{};
  localtime_r(&*when, &parts);
  char stamp[32];
  std::string expected(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts));
  std::istringstream lines(listed.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_NE(line.find(" " + expected + " "), std::string::npos) << line << "\nexpected " << expected;
  }
  EXPECT_GT(count, 5) << listed.out;

  zt::TempDir again;
  fs::path build = fs::path(ZV_AGENT_BINARY).parent_path();
  ToolRun made = runTool("/usr/bin/cpack", {"-G", "DEB", "--config", (build / "CPackConfig.cmake").string(), "-B",
                                            again.path()});
  ASSERT_TRUE(made.ok()) << made.failure();
  std::string second = again.path() + "/" + fs::path(deb_).filename().string();
  EXPECT_TRUE(zt::readFile(second) == zt::readFile(deb_)) << "two packages of one build differ";
}

// Two builds draw the same PNGs, byte for byte, for the package to be the
// same: no time or other text is written into them.
TEST(PackageIcon, DrawingTheSvgAgainGivesTheSamePngs) {
  zt::TempDir again;
  for (const char* name : kThemeNames) {
    const char* drawing = std::string_view(name) == "zavivede" ? ZV_ICON_SVG : ZV_ATTENTION_SVG;
    for (int side : kThemeSides) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(side));
      std::string built = std::string(ZV_ICON_DIR) + "/" + name + "-" + std::to_string(side) + ".png";
      std::string redrawn = again.path() + "/" + name + "-" + std::to_string(side) + ".png";
      ToolRun drawn = runTool("/usr/bin/rsvg-convert", {"--width", std::to_string(side), "--height",
                                                        std::to_string(side), "--output", redrawn, drawing});
      ASSERT_TRUE(drawn.ok()) << drawn.failure();
      EXPECT_TRUE(zt::readFile(redrawn) == zt::readFile(built));
      auto png = zt::readPng(zt::readFile(built));
      ASSERT_TRUE(png) << png.error().message;
      for (const std::string& chunk : png->chunks) {
        for (const char* dated : {"tIME", "tEXt", "zTXt", "iTXt"}) EXPECT_NE(chunk, dated);
      }
    }
  }
}

TEST_F(Package, LintianFindsNoError) {
  if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed (scripts/deps.sh installs it)";
  // With its informational tags, where most of the hardening ones are.
  ToolRun checked = runTool("/usr/bin/lintian", {"--fail-on", "error", "--display-info", deb_});
  EXPECT_TRUE(checked.ok()) << checked.failure();
  EXPECT_EQ(checked.out.find("E: "), std::string::npos) << checked.out;
  if (ZV_AGENT_HARDENED) {
    EXPECT_EQ(checked.out.find("hardening-no-"), std::string::npos) << checked.out;
  }
}

}  // namespace
