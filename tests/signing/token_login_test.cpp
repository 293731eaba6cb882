#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_descriptor.h"
#include "signing/token_login.h"
#include "kit/agent_process.h"
#include "kit/softhsm_token.h"
#include "kit/test_services.h"

using namespace zavivede::signing;
using namespace zavivede::testing;
using zavivede::Context;
using zavivede::FileDescriptor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::string_view kWrongPin = "999999";

// Everything written to standard error while the capture lives. The logger
// flushes every line, so reading the file shows what was logged so far.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() + "/stderr") {
    std::fflush(stderr);
    saved_.reset(::dup(STDERR_FILENO));
    FileDescriptor file(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ::dup2(file.get(), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The logged messages without their timestamps, which must be well formed.
  std::vector<std::string> messages() const {
    static const std::regex timestamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> out;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(line, match, timestamped)) << line;
      out.push_back(match.size() > 1 ? match[1].str() : line);
    }
    return out;
  }
  // Forgets what was logged so far.
  void clear() const {
    std::fflush(stderr);
    if (::ftruncate(STDERR_FILENO, 0) != 0) ADD_FAILURE() << "cannot empty the captured log";
    ::lseek(STDERR_FILENO, 0, SEEK_SET);
  }

 private:
  TempDir dir_;
  std::string file_;
  FileDescriptor saved_;
};

class TokenLogin : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test did, no PIN reaches the log.
    EXPECT_THAT(log.text(), Not(HasSubstr(kTokenUserPin)));
    EXPECT_THAT(log.text(), Not(HasSubstr(kWrongPin)));
  }

  void addSession(CK_FUNCTION_LIST_PTR module, CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    lists.lock().certificateContextList.push_back({module, slot, session});
  }

  // A locked entry in `certificates` for a prepared certificate.
  void addEntry(std::string_view label, CK_SLOT_ID slot) {
    const TokenCertificate& c = preparedCertificate(label);
    lists.lock().certificates.push_back(
        Certificate{.CN = c.label, .X509 = "", .Alias = c.alias, .Slot = static_cast<int64_t>(slot),
                    .RequirePassword = true});
  }

  std::vector<bool> requirePasswordFlags() {
    std::vector<bool> flags;
    for (const Certificate& c : lists.lock().certificates) flags.push_back(c.RequirePassword);
    return flags;
  }

  bool login(std::string_view label, std::string_view pin) {
    return pkcs11_login(lists, label, preparedCertificate(label).alias, pin);
  }

  SoftHsm hsm;
  CK_SLOT_ID personal = hsm.slot(kPersonalToken);
  CK_SLOT_ID crowded = hsm.slot(kCrowdedToken);
  TokenLists lists;
  StderrCapture log;
};

TEST_F(TokenLogin, EmptyListsGiveFalseWithoutTouchingAnyToken) {
  TokenLists none;
  EXPECT_FALSE(pkcs11_login(none, "Alice Example", preparedCertificate("Alice Example").alias, kTokenUserPin));

  // Entries without any session: still nothing to ask.
  addEntry("Alice Example", personal);
  EXPECT_FALSE(login("Alice Example", kTokenUserPin));
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(true));
  EXPECT_EQ(log.text(), "");
}

TEST_F(TokenLogin, TheListsAContextLendsAreUsedThroughTheirLock) {
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  TestServices services;
  Context context = services.context();
  {
    auto held = context.tokenLists().lock();
    held.certificateContextList.push_back({hsm.module(), personal, session});
    const TokenCertificate& alice = preparedCertificate("Alice Example");
    held.certificates.push_back({alice.label, "", alice.alias, static_cast<int64_t>(personal), true});
  }
  EXPECT_TRUE(pkcs11_login(context.tokenLists(), "Alice Example", preparedCertificate("Alice Example").alias,
                           kTokenUserPin));
  EXPECT_FALSE(services.tokens().lock().certificates.at(0).RequirePassword);
  // Another context's lists are its own.
  TestServices others;
  EXPECT_TRUE(others.context().tokenLists().lock().certificates.empty());
  context.tokenLists().reset();
  EXPECT_TRUE(services.tokens().lock().certificates.empty());
  EXPECT_TRUE(services.tokens().lock().certificateContextList.empty());
}

TEST_F(TokenLogin, NeedLoginWithTheRightPinLogsInAndClearsTheFlag) {
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  ASSERT_EQ(hsm.sessionState(session), CKS_RW_PUBLIC_SESSION);
  RecordingModule module(hsm.module());
  addSession(module.list(), personal, session);
  addEntry("Bob Example", personal);
  addEntry("Alice Example", crowded);   // same certificate, other slot
  addEntry("Alice Example", personal);  // the one to clear
  addEntry("Alice Example", personal);  // only the first match changes

  EXPECT_TRUE(login("Alice Example", kTokenUserPin));

  EXPECT_EQ(hsm.sessionState(session), CKS_RW_USER_FUNCTIONS);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(true, true, false, true));
  EXPECT_THAT(log.messages(), ElementsAre("pkcs11_login => Need login", "pkcs11_login => Login ok",
                                          "pkcs11_login => Login ok, RequirePassword = false"));
  EXPECT_EQ(module.calls("C_Login"), 1);
  EXPECT_EQ(module.lastLoginUserType, CKU_USER);
  EXPECT_FALSE(module.lastLoginPinWasNull);
  EXPECT_EQ(module.lastLoginPinLength, kTokenUserPin.size());
  EXPECT_EQ(module.lastFindMaxCount, 100u);
}

TEST_F(TokenLogin, AlreadyLoggedSessionGivesTrueWhateverThePin) {
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  hsm.loginUser(session);
  RecordingModule module(hsm.module());
  addSession(module.list(), personal, session);
  addEntry("Alice Example", personal);

  for (std::string_view pin : {kWrongPin, std::string_view(), kTokenUserPin}) {
    lists.lock().certificates.at(0).RequirePassword = true;
    log.clear();
    EXPECT_TRUE(login("Alice Example", pin)) << pin;
    EXPECT_THAT(requirePasswordFlags(), ElementsAre(false));
    EXPECT_THAT(log.messages(), ElementsAre("pkcs11_login => Already logged",
                                            "pkcs11_login => Login ok, RequirePassword = false"));
  }
  EXPECT_EQ(module.calls("C_Login"), 0);
}

TEST_F(TokenLogin, WrongPinGivesFalseAndLeavesTheTokenUsable) {
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  addSession(hsm.module(), personal, session);
  addEntry("Alice Example", personal);

  EXPECT_FALSE(login("Alice Example", kWrongPin));
  EXPECT_THAT(log.messages(),
              ElementsAre("pkcs11_login => Need login", "pkcs11_login => Error Login: 0xa0 CKR_PIN_INCORRECT"));
  EXPECT_EQ(hsm.sessionState(session), CKS_RW_PUBLIC_SESSION);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(true));

  EXPECT_TRUE(login("Alice Example", kTokenUserPin));
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(false));
}

TEST_F(TokenLogin, RefusedPinIsNotPresentedAgainToTheSameToken) {
  // "Carol Example" is stored twice on the token, and the token is reached
  // through two sessions: four matches, one token, one wrong try.
  RecordingModule module(hsm.module());
  addSession(module.list(), personal, hsm.openSession(personal));
  addSession(module.list(), personal, hsm.openSession(personal));
  addEntry("Carol Example", personal);

  EXPECT_FALSE(login("Carol Example", kWrongPin));
  EXPECT_EQ(module.calls("C_Login"), 1);
  EXPECT_THAT(log.messages(),
              ElementsAre("pkcs11_login => Need login", "pkcs11_login => Error Login: 0xa0 CKR_PIN_INCORRECT"));

  // A later login is a new attempt.
  EXPECT_TRUE(login("Carol Example", kTokenUserPin));
  EXPECT_EQ(module.calls("C_Login"), 2);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(false));
}

TEST_F(TokenLogin, EmptyPasswordIsPresentedAsNoPin) {
  RecordingModule module(hsm.module());
  addSession(module.list(), personal, hsm.openSession(personal));

  // SoftHSM2 has no protected authentication path, so it turns a missing PIN down.
  EXPECT_FALSE(login("Alice Example", ""));
  EXPECT_EQ(module.calls("C_Login"), 1);
  EXPECT_TRUE(module.lastLoginPinWasNull);
  EXPECT_EQ(module.lastLoginPinLength, 0u);
  EXPECT_THAT(log.messages(),
              ElementsAre("pkcs11_login => Need login", "pkcs11_login => Error Login: 0x7 CKR_ARGUMENTS_BAD"));
}

TEST_F(TokenLogin, ReadOnlySessionNeverGivesTrue) {
  // State 0: read-only and nobody logged in. State 1: read-only while the
  // user is logged in through another session of the token.
  RecordingModule module(hsm.module());
  CK_SESSION_HANDLE readOnly = hsm.openSession(personal, false);
  addSession(module.list(), personal, readOnly);
  addEntry("Alice Example", personal);

  for (bool userLoggedIn : {false, true}) {
    SCOPED_TRACE(userLoggedIn);
    if (userLoggedIn) hsm.loginUser(hsm.openSession(personal));
    ASSERT_EQ(hsm.sessionState(readOnly), userLoggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    EXPECT_FALSE(login("Alice Example", kTokenUserPin));
  }
  EXPECT_EQ(module.calls("C_GetSessionInfo"), 2);
  EXPECT_EQ(module.calls("C_Login"), 0);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(true));
  EXPECT_EQ(log.text(), "");
}

TEST_F(TokenLogin, TrustedObjectIsSkippedEvenWhenItMatches) {
  RecordingModule module(hsm.module());
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  addSession(module.list(), personal, session);
  addEntry("Root CA Example", personal);

  EXPECT_FALSE(login("Root CA Example", kTokenUserPin));
  EXPECT_EQ(module.calls("C_GetSessionInfo"), 0);
  EXPECT_EQ(module.calls("C_Login"), 0);
  EXPECT_EQ(hsm.sessionState(session), CKS_RW_PUBLIC_SESSION);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(true));
}

TEST_F(TokenLogin, LabelAndAliasMustBothMatchExactly) {
  RecordingModule module(hsm.module());
  addSession(module.list(), personal, hsm.openSession(personal));
  const std::string alice = preparedCertificate("Alice Example").alias;
  const std::string bob = preparedCertificate("Bob Example").alias;
  std::string upperAlice = alice;
  for (char& c : upperAlice) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string cn;
    std::string alias;
  };
  for (const Case& c : {Case{"Alice Example", bob}, Case{"Bob Example", alice}, Case{"alice example", alice},
                        Case{"Alice Example ", alice}, Case{"Alice Example", upperAlice}, Case{"", ""}}) {
    EXPECT_FALSE(pkcs11_login(lists, c.cn, c.alias, kTokenUserPin)) << c.cn << " " << c.alias;
  }
  EXPECT_EQ(module.calls("C_GetSessionInfo"), 0);
  EXPECT_EQ(module.calls("C_Login"), 0);
}

TEST_F(TokenLogin, SuccessWithoutAnEntryStillGivesTrueAndChangesNoFlag) {
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  addSession(hsm.module(), personal, session);
  const TokenCertificate& alice = preparedCertificate("Alice Example");
  addEntry("Bob Example", personal);
  addEntry("Alice Example", crowded);
  // Near misses: another label, an alias in capitals.
  lists.lock().certificates.push_back({"Alice", "", alice.alias, static_cast<int64_t>(personal), true});
  std::string upper = alice.alias;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  lists.lock().certificates.push_back({alice.label, "", upper, static_cast<int64_t>(personal), true});

  EXPECT_TRUE(login("Alice Example", kTokenUserPin));
  EXPECT_EQ(hsm.sessionState(session), CKS_RW_USER_FUNCTIONS);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(true, true, true, true));
  EXPECT_THAT(log.messages(), ElementsAre("pkcs11_login => Need login", "pkcs11_login => Login ok"));
}

TEST_F(TokenLogin, OnlyTheFirstHundredObjectsAreConsidered) {
  CK_SESSION_HANDLE session = hsm.openSession(crowded);
  std::vector<TokenCertificate> objects = hsm.certificateObjects(session);
  ASSERT_EQ(objects.size(), static_cast<size_t>(kCrowdedCount));
  RecordingModule module(hsm.module());
  addSession(module.list(), crowded, session);

  for (size_t beyond : {size_t{100}, size_t{104}}) {
    EXPECT_FALSE(pkcs11_login(lists, objects[beyond].label, objects[beyond].alias, kTokenUserPin))
        << objects[beyond].label;
  }
  EXPECT_EQ(module.calls("C_GetAttributeValue"), 2 * 2 * 100);
  EXPECT_EQ(module.calls("C_Login"), 0);

  EXPECT_TRUE(pkcs11_login(lists, objects[99].label, objects[99].alias, kTokenUserPin));
  EXPECT_EQ(module.calls("C_Login"), 1);
}

TEST_F(TokenLogin, FailingSessionIsLoggedAndTheOtherSessionsAreTried) {
  CK_SESSION_HANDLE closed = hsm.openSession(personal);
  hsm.closeSession(closed);
  addSession(hsm.module(), personal, closed);
  addSession(hsm.module(), crowded, hsm.openSession(crowded));
  addSession(hsm.module(), personal, hsm.openSession(personal));
  addEntry("Alice Example", personal);

  EXPECT_TRUE(login("Alice Example", kTokenUserPin));
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(false));
  EXPECT_THAT(log.messages(),
              ElementsAre("pkcs11_login => FindObjectsInit: 0xb3 CKR_SESSION_HANDLE_INVALID",
                          "pkcs11_login => Need login", "pkcs11_login => Login ok",
                          "pkcs11_login => Login ok, RequirePassword = false"));
}

TEST_F(TokenLogin, FailingCallsAreLoggedWithTheirName) {
  struct Case {
    std::string function;
    bool result;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases{
      {"C_FindObjects", false, {"pkcs11_login => FindObjects: 0x30 CKR_DEVICE_ERROR"}},
      {"C_FindObjectsFinal",
       true,
       {"pkcs11_login => FindObjectsFinal: 0x30 CKR_DEVICE_ERROR", "pkcs11_login => Need login",
        "pkcs11_login => Login ok"}},
      // Every object of the token fails to read, so none matches.
      {"C_GetAttributeValue", false, std::vector<std::string>(5, "pkcs11_login => err 0x30 CKR_DEVICE_ERROR")},
      {"C_GetSessionInfo", false, {"pkcs11_login => GetSessionInfo: 0x30 CKR_DEVICE_ERROR"}},
      {"C_Login", false, {"pkcs11_login => Need login", "pkcs11_login => Error Login: 0x30 CKR_DEVICE_ERROR"}},
  };
  const TokenCertificate& alice = preparedCertificate("Alice Example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    RecordingModule module(hsm.module());
    module.failWith(c.function, CKR_DEVICE_ERROR);
    CK_SESSION_HANDLE session = hsm.openSession(personal);
    TokenLists own;
    own.lock().certificateContextList.push_back({module.list(), personal, session});
    log.clear();

    EXPECT_EQ(pkcs11_login(own, alice.label, alice.alias, kTokenUserPin), c.result);
    EXPECT_EQ(log.messages(), c.messages);
    if (c.function == "C_FindObjects") {
      EXPECT_EQ(module.calls("C_FindObjectsFinal"), 1);
    }
    hsm.module()->C_Logout(session);
  }
}

TEST_F(TokenLogin, OverlappingLoginsAreSerialised) {
  RecordingModule module(hsm.module());
  CK_SESSION_HANDLE session = hsm.openSession(personal);
  addEntry("Alice Example", personal);

  // Whoever holds the lists holds up a login: the session is added while they
  // are held, and a login that did not wait would find none.
  std::latch started(1);
  std::atomic<bool> loggedIn = false;
  std::thread waiting;
  {
    auto held = lists.lock();
    waiting = std::thread([&] {
      started.count_down();
      loggedIn = login("Alice Example", kTokenUserPin);
    });
    started.wait();
    held.certificateContextList.push_back({module.list(), personal, session});
  }
  waiting.join();
  EXPECT_TRUE(loggedIn);
  hsm.module()->C_Logout(session);

  // Logins racing for one locked session: one presents the PIN, the others
  // find it logged in.
  lists.lock().certificates.at(0).RequirePassword = true;
  std::vector<std::thread> racers;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] { succeeded += login("Alice Example", kTokenUserPin) ? 1 : 0; });
  }
  for (std::thread& racer : racers) racer.join();
  EXPECT_EQ(succeeded, 8);
  EXPECT_EQ(module.calls("C_Login"), 2);
  EXPECT_THAT(requirePasswordFlags(), ElementsAre(false));
}

// A token identity as the user's store hands it out: where it lives, and what
// its token says to a PIN.
class StandInTokenIdentity final : public zavivede::platform::Identity {
 public:
  StandInTokenIdentity(zavivede::platform::TokenPlace place, zavivede::Result<zavivede::platform::TokenLogin> answer)
      : place_(place), answer_(std::move(answer)) {}
  zavivede::platform::TokenPlace place() const override { return place_; }
  zavivede::Result<zavivede::platform::TokenLogin> logIn(std::string_view) const override { return answer_; }
  zavivede::Result<std::vector<uint8_t>> certificate() const override { return std::vector<uint8_t>{}; }
  zavivede::Result<std::unique_ptr<zavivede::platform::SigningKey>> privateKey() const override {
    return zavivede::fail("no key here");
  }

 private:
  zavivede::platform::TokenPlace place_;
  zavivede::Result<zavivede::platform::TokenLogin> answer_;
};

// The store's identities are published needing the PIN while their token
// wants it; a login that ends that says so with the line the token lists'
// login writes when it clears an entry's flag.
TEST(IdentityTokenLogin, ALoginThatClearsRequirePasswordSaysSo) {
  using zavivede::platform::TokenLogin;
  using zavivede::platform::TokenPlace;
  struct Case {
    std::string what;
    TokenPlace place;
    zavivede::Result<TokenLogin> answer;
    bool result;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the PIN taken", {.onToken = true, .slot = 3, .needsLogin = true}, TokenLogin::LoggedIn, true,
       {"pkcs11_login => Need login", "pkcs11_login => Login ok", "pkcs11_login => Login ok, RequirePassword = false"}},
      {"logged in meanwhile", {.onToken = true, .slot = 3, .needsLogin = true}, TokenLogin::AlreadyLoggedIn, true,
       {"pkcs11_login => Need login", "pkcs11_login => Already logged",
        "pkcs11_login => Login ok, RequirePassword = false"}},
      // Published without the flag already: nothing to clear.
      {"logged in before", {.onToken = true, .slot = 3, .needsLogin = false}, TokenLogin::AlreadyLoggedIn, true,
       {"pkcs11_login => Already logged"}},
      {"the PIN refused", {.onToken = true, .slot = 3, .needsLogin = true},
       zavivede::fail("0xa0 CKR_PIN_INCORRECT"), false,
       {"pkcs11_login => Need login", "pkcs11_login => Error Login: 0xa0 CKR_PIN_INCORRECT"}},
      {"not on a token", {}, TokenLogin::LoggedIn, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    zavivede::console::Output out([&](zavivede::console::Output::Stream stream, std::string_view text) {
      EXPECT_EQ(stream, zavivede::console::Output::Stream::log);
      lines.emplace_back(text);
    });
    StandInTokenIdentity identity(c.place, c.answer);
    EXPECT_EQ(logInIdentity(identity, "123456", out), c.result);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
