#include <gtest/gtest.h>

#include "runtime/settings.h"

using namespace zavivede;

namespace {

Environment env(std::vector<std::string> entries) { return Environment(entries); }

TEST(Settings, DefaultsWithNoVariables) {
  Environment none;
  EXPECT_EQ(getApiPort(none), "10000");
  EXPECT_EQ(getFileStoragePath(none), "./temp/");
  EXPECT_FALSE(isHomologation(none));
  EXPECT_EQ(getEnvShUrl(none, ".biz.example"), "");
}

TEST(Settings, ApiPort) {
  struct Case {
    std::string value;
    std::string port;
    std::string logged;  // empty: nothing on standard error
  } cases[] = {
      {"8080", "8080", ""},
      {"+80", "+80", ""},
      {"-5", "-5", ""},
      {"99999", "99999", ""},
      {"0", "0", ""},
      {"abc", "10000", "parsing \"abc\": invalid syntax"},
      {"", "10000", "parsing \"\": invalid syntax"},
      {" 80", "10000", "parsing \" 80\": invalid syntax"},
      {"+", "10000", "invalid syntax"},
      {"99999999999999999999", "10000", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    std::string port = getApiPort(env({"KX_VIRODI_API_PORT=" + c.value}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(port, c.port) << c.value;
    if (c.logged.empty()) {
      EXPECT_EQ(err, "") << c.value;
    } else {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
      // One timestamped line: "YYYY/MM/DD HH:MM:SS ..."
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[10] == ' ' && err[13] == ':') << err;
    }
  }
}

TEST(Settings, FirstOccurrenceOfANameWinsAndValuesKeepTheirEquals) {
  Environment e = env({"KX_VIRODI_API_PORT=81", "KX_VIRODI_API_PORT=82", "KX_SH_APP_FULL=http://h/?a=b"});
  EXPECT_EQ(getApiPort(e), "81");
  EXPECT_EQ(getEnvShUrl(e, ".x"), "http://h/?a=b");
}

TEST(Settings, FileStoragePath) {
  struct Case {
    std::string value;
    std::string path;
  } cases[] = {
      {"  /data/issue//  ", "/data/issue/"},
      {"/", "/"},
      {"   ", "./temp/"},
      {"", "./temp/"},
      {"relative", "relative/"},
      {"/a b/", "/a b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(getFileStoragePath(env({"KX_FILE_STORAGE_PATH=" + c.value})), c.path) << c.value;
}

TEST(Settings, Homologation) {
  struct Case {
    std::string value;
    bool on;
    bool reported;
  } cases[] = {
      {"True", true, false}, {"1", true, false},  {"t", true, false},      {"TRUE", true, false},
      {"false", false, false}, {"F", false, false}, {"yes", false, true}, {"tRUE", false, true},
      {" true", false, true}, {"", false, false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    bool on = isHomologation(env({"KX_SH_HOMOLOGATION=" + c.value}));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(on, c.on) << c.value;
    if (c.reported) {
      EXPECT_NE(out.find("\"" + c.value + "\": invalid syntax"), std::string::npos) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    } else {
      EXPECT_EQ(out, "") << c.value;
    }
  }
}

TEST(Settings, SigningServiceSelector) {
  SigningUrls urls{"https://prod", "https://dev", "https://sandbox", "http://local:1"};
  struct Case {
    std::string selector;
    std::string line;
    std::string url;
  } cases[] = {
      {"DEV", "ENV: DEV\n", "https://dev"},
      {"PROD", "ENV: PROD\n", "https://prod"},
      {"LOCAL", "ENV: LOCAL\n", "http://local:1"},
      {"SANDBOX", "ENV: SANDBOX\n", "https://sandbox"},
      {"sandbox", "ENV: DEFAULT\n", "https://prod"},
      {"", "ENV: DEFAULT\n", "https://prod"},
      {"PROD ", "ENV: DEFAULT\n", "https://prod"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    std::string url = getEnvUrl(c.selector, urls);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(url, c.url);
  }
}

TEST(Settings, BusinessUrl) {
  const std::string suffix = ".biz.example";
  struct Case {
    std::vector<std::string> entries;
    std::string url;
  } cases[] = {
      {{"KX_SH_APP=acme"}, "https://acme.biz.example"},
      {{"KX_SH_APP_FULL=http://full", "KX_SH_APP=acme"}, "http://full"},
      {{"KX_SH_APP=acme", "KX_SH_APP_FULL=http://full"}, "http://full"},
      {{"KX_SH_APP_FULL=", "KX_SH_APP=acme"}, "https://acme.biz.example"},
      {{"KX_SH_APP=acme", "KX_SH_APP_FULL="}, ""},
      {{"KX_SH_APP="}, "https://.biz.example"},
      {{"OTHER=1"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getEnvShUrl(env(c.entries), suffix), c.url) << c.entries.front();
}

}  // namespace

namespace {

TEST(Settings, IssuanceSecretsComeFromTheEnvironmentOnly) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Environment e = env({"KX_REGISTRATION_APP_KEY=k3y=with=equals", "KX_HOMOLOGATION_PASSWORD=s3cret"});
  EXPECT_EQ(registrationAppKey(e), "k3y=with=equals");
  EXPECT_EQ(homologationPassword(e), "s3cret");
  EXPECT_EQ(registrationAppKey(Environment()), "");
  EXPECT_EQ(homologationPassword(Environment()), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
