// The user's store in its helper process: the agent's own executable serving
// real NSS databases and SoftHSM2 tokens, with this test process in the
// agent's place. The helper's misbehaviour comes from a module of the tests'
// own (tests/kit/modules/hostile_token.cpp) and from a stand-in helper that
// answers what a helper may not (tests/kit/helpers/fake_store_helper.cpp).
#include "platform/identity/helper_identity_store.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/identity/identity_index.h"
#include "signing/inventory.h"
#include "signing/sign_identity.h"
#include "signing/token_login.h"
#include "kit/agent_process.h"
#include "kit/batch_signing.h"
#include "kit/eventually.h"
#include "kit/nss_store.h"
#include "kit/nss_token.h"
#include "kit/registered_token.h"
#include "kit/scoped_environment.h"
#include "kit/signature_check.h"
#include "kit/test_certs.h"

namespace zavivede::platform {
namespace {

using namespace std::chrono_literals;
using testing::NssTestStore;
using testing::RegisteredToken;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::TestKeyType;

// The tests register the module under this path and search error messages and log lines for the
// same string, so the store has to report the path exactly as it was registered.
const std::string kHostileModule = std::string(ZV_TEST_HELPERS_DIR) + "/hostile_token.so";

// Points a store at one database, with the built agent as the helper program. Tests with a module
// that hangs pass a step of 1000 ms, so that each hang costs a second and not the default
// kStoreStep.
HelperStoreOptions helperOver(const std::filesystem::path& databaseDir, std::chrono::milliseconds step = kStoreStep) {
  HelperStoreOptions options;
  options.program = ZV_AGENT_BINARY;
  // The directory is captured by value because the store may call this long after the reference
  // passed in has gone.
  options.locate = [databaseDir]() -> Result<std::filesystem::path> { return databaseDir; };
  options.step = step;
  return options;
}

// Gives the certificates in the order the store lists them. A failed listing marks the test as
// failed but does not end it, and the empty result then fails the caller's own size check as well.
std::vector<std::vector<uint8_t>> certificatesOf(IdentityStore& store) {
  std::vector<std::vector<uint8_t>> ders;
  auto identities = store.identities();
  EXPECT_TRUE(identities.has_value()) << identities.error().message;
  if (!identities) return ders;
  for (const auto& identity : *identities) ders.push_back(identity->certificate().value());
  return ders;
}

// What this process has mapped: the agent's side must never hold NSS's
// softoken or a token's module.
std::string ownMappings() {
  // Read through iterators up to the end of the stream, since files under /proc report a size of
  // zero and cannot be read by length.
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

// Counts matches, looking again one character after the start of the last one, so overlapping
// matches count too: "aa" is found twice in "aaa". The log checks use it to tell one line from a
// repeated one.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Takes one store through its whole life: no helper before the first call, then listing, signing,
// an import by another tool and the final stop. The pid read after the first listing is compared
// near the end, which shows that a single helper did all the work.
TEST(HelperIdentityStore, ListsSignsAndFollowsTheDatabaseFromItsOwnProcess) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& rsa = fixture.addIdentity("Helper RSA", TestKeyType::Rsa2048);
  const auto& ec = fixture.addIdentity("Helper EC", TestKeyType::EcP256);
  fixture.addCertificateOnly("Only a certificate");

  // Shared, because the index below holds the store as well while the test goes on asking it for
  // its pid and its mark.
  auto store = std::make_shared<HelperIdentityStore>(helperOver(fixture.databaseDir()));
  EXPECT_FALSE(store->helperPid().has_value()) << "started at first need";
  auto listed = certificatesOf(*store);
  // The database holds three certificates, but the one added without a private key is no identity,
  // so two are listed.
  EXPECT_EQ(listed.size(), 2u);
  auto helper = store->helperPid();
  // Each key's kind as the helper read it off the certificate, no key fetched.
  auto identities = store->identities();
  ASSERT_TRUE(identities.has_value());
  for (const auto& identity : *identities) {
    auto der = identity->certificate().value();
    // The expected kind is chosen by comparing certificates and not by position, so this check
    // does not depend on the listing order.
    EXPECT_EQ(identity->keyKind(), der == rsa.certificate.der ? KeyKind::Rsa : KeyKind::Ec);
  }
  ASSERT_TRUE(helper.has_value());

  IdentityIndex index(store);
  testing::FourSigningThreads four;
  for (const auto* identity : {&rsa, &ec}) {
    // Two identities in three sizes make six batches, all through the same helper.
    for (size_t size : {size_t{1}, size_t{2}, size_t{40}}) {
      SCOPED_TRACE(identity->cn + ", " + std::to_string(size) + " digests");
      auto digests = testing::batchDigests(size);
      EXPECT_TRUE(testing::signedInOrder(
          identity->certificate.der, digests,
          signing::signWithMyIdentity(index, identity->cn, identity->certificate.alias, digests, four.threads)));
    }
  }
  // A bad digest fails the batch before the helper is asked for anything.
  auto bad = signing::signWithMyIdentity(index, rsa.cn, rsa.certificate.alias, {std::string(56, 'a')}, four.threads);
  EXPECT_FALSE(bad.has_value());

  // Marks are only compared for equality. Two readings with nothing changed in between must agree,
  // or the index would list the store at every lookup; after an import they must differ, or the
  // index would go on serving its old snapshot.
  auto mark = store->changeMark();
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(store->changeMark(), mark);
  const auto& added = fixture.addIdentity("Added later", TestKeyType::EcP256);
  EXPECT_NE(store->changeMark(), mark);
  // The index was last used before the import and nobody told it of the new identity, so finding
  // it means that the index noticed the change itself.
  auto found = index.find(added.cn, added.certificate.alias);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found);
  EXPECT_EQ(store->helperPid(), helper) << "one helper for it all";

  // This has to come before the NssIdentityStore below, which opens NSS in this very process and
  // would bring the library into its mappings.
  EXPECT_EQ(ownMappings().find("libsoftokn3"), std::string::npos) << "NSS never opened in the agent's process";
  store->stop();
  EXPECT_FALSE(store->helperPid().has_value());
  // After stop() a call fails and does not start another helper, unlike a call made after a helper
  // was merely killed.
  EXPECT_FALSE(store->identities().has_value()) << "stopped for good";

  // The same identities, in the same order, as NSS gives them in-process.
  NssIdentityStore nss(fixture.databaseDir());
  auto now = certificatesOf(nss);
  ASSERT_EQ(now.size(), 3u);
  // The first listing was taken before the third identity was added, so that one is removed here
  // and the remaining two are compared with the first two, order included.
  now.erase(std::find(now.begin(), now.end(), added.certificate.der));
  EXPECT_EQ(now, listed);
}

// The helper is killed from outside while the store is idle. The next listing must succeed by
// itself, with a new process behind it and the same identity in it, so the caller sees no error
// for a death that happened between calls.
TEST(HelperIdentityStore, AHelperThatDiedBetweenCallsIsReplacedAtTheNextOne) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& own = fixture.addIdentity("Survivor", TestKeyType::EcP256);
  HelperIdentityStore store(helperOver(fixture.databaseDir()));
  ASSERT_EQ(certificatesOf(store).size(), 1u);
  auto first = store.helperPid();
  ASSERT_TRUE(first.has_value());
  auto mark = store.changeMark();
  ::testing::internal::CaptureStderr();
  ::kill(*first, SIGKILL);
  // A signal takes effect some time after kill() returns. Waiting until the store has noticed
  // makes sure that the listing below starts with no helper at all and does not run into the dying
  // one. The pid goes empty without any other call on the store.
  ASSERT_TRUE(testing::eventually([&] { return !store.helperPid().has_value(); }));
  auto ders = certificatesOf(store);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(ders.size(), 1u);
  EXPECT_EQ(ders[0], own.certificate.der);
  ASSERT_TRUE(store.helperPid().has_value());
  EXPECT_NE(store.helperPid(), first);
  // The database itself did not change, yet the mark must, so that whatever was kept from the dead
  // helper counts as out of date.
  EXPECT_NE(store.changeMark(), mark) << "another helper, another mark";
  EXPECT_NE(log.find("The certificate store's helper ended (signal: Killed); another starts at the next call"),
            std::string::npos)
      << log;
}

TEST(HelperIdentityStore, TheUsersStoreFindsHomeWhenItsHelperStarts) {
  TempDir home;
  NssTestStore fixture(home.path());
  const auto& alice = fixture.addIdentity("Alice Helper", TestKeyType::EcP256);
  HelperStoreOptions options = userStoreOptions(std::nullopt);
  // Only the program is replaced. The way the database is located stays as userStoreOptions() set
  // it, since that is what is being tested.
  options.program = ZV_AGENT_BINARY;
  HelperIdentityStore store(std::move(options));  // HOME not read yet
  // Set after the store was constructed: if HOME were read at construction, the listing would look
  // in the old home and not find Alice.
  ScopedEnvironment movedHome("HOME", home.path());
  auto ders = certificatesOf(store);
  ASSERT_EQ(ders.size(), 1u);
  EXPECT_EQ(ders[0], alice.certificate.der);

  // A step given by the environment, for the tests of modules that hang.
  EXPECT_EQ(userStoreOptions(Environment({"ZV_STORE_STEP_MS=250"})).step, 250ms);
  // A value that is not a number leaves the default step in place.
  EXPECT_EQ(userStoreOptions(Environment({"ZV_STORE_STEP_MS=soon"})).step, kStoreStep);
}

// The token's module is loaded in the helper, while the PIN is typed in on this side. The test
// follows a wrong and a right login through the index, signs with the card's key, and then
// searches everything both processes printed for either PIN.
TEST(HelperIdentityStore, ATokenIsLoggedInThroughTheHelperAndItsPinGoesNowhereElse) {
  TempDir home, tokenHome;
  NssTestStore fixture(home.path());
  RegisteredToken token(fixture, tokenHome.path(), "helper card");
  const auto& onCard = token.addIdentity("Card Through Helper", TestKeyType::Rsa2048);
  // SoftHSM2 finds its configuration through this variable. The helper takes its environment from
  // this process, so the variable is set before the first call starts it.
  ScopedEnvironment conf("SOFTHSM2_CONF", token.conf().string());

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Both output streams are captured before the store exists, so what the helper prints from its
  // start on is searched as well.
  auto store = std::make_shared<HelperIdentityStore>(helperOver(fixture.databaseDir()));
  IdentityIndex index(store);
  auto records = signing::listCertificates(index);
  ASSERT_EQ(records.size(), 1u);
  // The card's identity is listed before any login, with a slot other than 0 and a password still
  // required.
  EXPECT_NE(records[0].Slot, 0);
  EXPECT_TRUE(records[0].RequirePassword);

  EXPECT_FALSE(signing::logInIdentityToken(index, onCard.cn, onCard.certificate.alias, "000000"));
  EXPECT_TRUE(signing::logInIdentityToken(index, onCard.cn, onCard.certificate.alias, testing::kRegisteredTokenPin));
  // The login changes no database file, and still the next listing must show that no password is
  // needed any more.
  EXPECT_FALSE(signing::listCertificates(index)[0].RequirePassword);
  auto digests = testing::batchDigests(5);
  EXPECT_TRUE(testing::signedInOrder(
      onCard.certificate.der, digests,
      signing::signWithMyIdentity(index, onCard.cn, onCard.certificate.alias, digests, SigningThreads{})));
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // Finding the line of the refused login shows that the capture did receive the helper's
  // messages. Without it, the absence of the two PINs below would prove nothing.
  EXPECT_NE(out.find("pkcs11_login => Error Login: "), std::string::npos) << out;
  EXPECT_EQ(out.find("000000"), std::string::npos);
  EXPECT_EQ(out.find(testing::kRegisteredTokenPin), std::string::npos);
  EXPECT_EQ(ownMappings().find("libsofthsm2"), std::string::npos) << "the token's module only in the helper";
}

// A card stays in its reader while another program (here certutil and
// pk12util on a second database where the card's module is registered too)
// writes a certificate onto it or deletes one: the user's database files do
// not change, and the slot's series neither. The next publication has it
// as the card holds it now, and the next transaction signs with the new one.
TEST(HelperIdentityStore, ACertificateWrittenOntoOrDeletedFromAnInsertedTokenIsSeenAtTheNextCall) {
  TempDir home, otherHome, tokenHome;
  NssTestStore fixture(home.path());
  fixture.addIdentity("Own Beside The Card", TestKeyType::EcP256);
  RegisteredToken token(fixture, tokenHome.path(), "changing card");
  const auto& first = token.addIdentity("First On The Card", TestKeyType::EcP256);
  NssTestStore other(otherHome.path());
  // The second database reaches the same token, so writing through it changes the card and leaves
  // the files of the user's database alone.
  token.registerIn(other);
  ScopedEnvironment conf("SOFTHSM2_CONF", token.conf().string());

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto store = std::make_shared<HelperIdentityStore>(helperOver(fixture.databaseDir()));
  IdentityIndex index(store);
  // The names are sorted, so the comparisons say which certificates are published and nothing
  // about their order.
  auto published = [&] {
    std::vector<std::string> names;
    for (const auto& record : signing::listCertificates(index)) names.push_back(record.CN);
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(published(), (Names{"First On The Card", "Own Beside The Card"}));
  // Kept for the comparison at the end: if the files are the same then, the changes seen in
  // between can only have come from the card.
  auto database = testing::databaseFiles(fixture.databaseDir());
  auto helper = store->helperPid();

  const auto& written = token.addIdentityThrough(other, "Written While Inserted", TestKeyType::EcP256);
  EXPECT_EQ(published(), (Names{"First On The Card", "Own Beside The Card", "Written While Inserted"}));
  // The login is made through the first identity and the signature below uses the newly written
  // one, because a login opens the whole token and not a single key.
  ASSERT_TRUE(signing::logInIdentityToken(index, first.cn, first.certificate.alias, testing::kRegisteredTokenPin));
  auto digests = testing::batchDigests(3);
  EXPECT_TRUE(testing::signedInOrder(
      written.certificate.der, digests,
      signing::signWithMyIdentity(index, written.cn, written.certificate.alias, digests, SigningThreads{})));

  token.deleteCertificateThrough(other, first);
  EXPECT_EQ(published(), (Names{"Own Beside The Card", "Written While Inserted"}));
  auto gone = index.find(first.cn, first.certificate.alias);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->found) << "a transaction finds nothing to sign with";
  // Unchanged since: the kept snapshot serves.
  auto kept = index.current();
  ASSERT_TRUE(kept.has_value());
  // This compares pointers and not contents: the second call must hand out the very same snapshot
  // object, not an equal one built by listing again.
  EXPECT_EQ(index.current().value(), *kept);

  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::databaseFiles(fixture.databaseDir()), database) << "the user's database was not written";
  EXPECT_EQ(store->helperPid(), helper) << "one helper throughout";
}

// Each way a module fails, with the database's own identity beside it: the
// helper that fails is ended, the call that needed it fails, and after the
// second end the module is left out with one log line and everything else
// is served.
struct ModuleFault {
  // The value given to the module in ZV_HOSTILE_TOKEN. The name of the test case is made from it
  // too.
  const char* fault;
  bool onceListed;   // the module works until the store is listed again
  const char* step;  // what it was doing when the first helper ended
};

// The fault in the test's name, not its bytes.
std::ostream& operator<<(std::ostream& out, const ModuleFault& c) { return out << c.fault; }

class HelperStoreWithAHostileModule : public ::testing::TestWithParam<ModuleFault> {};

// A crash and a hang, each while loading and while listing. A crash ends the helper by itself, a
// hang only once the step has run out. The name function is needed because gtest takes only
// letters, digits and underscores in a case name, and these faults contain hyphens.
INSTANTIATE_TEST_SUITE_P(Faults, HelperStoreWithAHostileModule,
                         ::testing::Values(ModuleFault{"crash-at-initialize", false, "was loading"},
                                           ModuleFault{"hang-at-initialize", false, "was loading"},
                                           ModuleFault{"crash-listing", true, "was listing its objects"},
                                           ModuleFault{"hang-listing", true, "was listing its objects"}),
                         [](const auto& info) { return testing::faultCaseName(info.param.fault); });

// Three helpers run here. The first listing loses helper one and fails; the second loses helper
// two, leaves the module out and is then answered by helper three. The module is not dropped after
// one failure, and the caller sees a single error in all.
TEST_P(HelperStoreWithAHostileModule, IsLeftOutAndTheOtherIdentitiesStay) {
  const ModuleFault& c = GetParam();
  TempDir home, tokenHome, armed;
  NssTestStore fixture(home.path());
  const auto& own = fixture.addIdentity("Own Identity", TestKeyType::EcP256);
  RegisteredToken token(fixture, tokenHome.path(), "hostile card", kHostileModule, "Hostile");
  const auto& onCard = token.addIdentity("On The Hostile Card", TestKeyType::EcP256);
  ScopedEnvironment conf("SOFTHSM2_CONF", token.conf().string());
  ScopedEnvironment fault("ZV_HOSTILE_TOKEN", c.fault);
  // The fault waits for this file to exist. A running helper's environment cannot be changed from
  // here, but a file can appear at any moment, so the listing faults are armed after one good
  // listing and the loading faults before the store exists.
  std::string when = armed.path() + "/armed";
  ScopedEnvironment onlyWhen("ZV_HOSTILE_TOKEN_WHEN", when);
  if (!c.onceListed) std::ofstream(when).put('1');

  ::testing::internal::CaptureStderr();
  HelperIdentityStore store(helperOver(fixture.databaseDir(), 1000ms));
  if (c.onceListed) {
    EXPECT_EQ(certificatesOf(store).size(), 2u);
    std::ofstream(when).put('1');
    // The import changes the database, which makes the next call list the module's objects again,
    // now with the fault armed.
    fixture.addIdentity("Imported Meanwhile", TestKeyType::EcP256);
  }
  // The clock covers both calls below. A module that hangs takes a step of 1000 ms from each of
  // two helpers, which leaves about four of the six seconds for starting processes.
  auto began = std::chrono::steady_clock::now();
  auto failed = store.identities();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("while token module \"Hostile\" (" + kHostileModule + ") " + c.step),
            std::string::npos)
      << failed.error().message;
  EXPECT_TRUE(store.leftOut().empty()) << "not after one end";
  auto served = store.identities();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s) << "a step for each helper that hangs";
  ASSERT_TRUE(served.has_value()) << served.error().message;
  std::vector<std::vector<uint8_t>> ders;
  for (const auto& identity : *served) ders.push_back(identity->certificate().value());
  // With an import these are the own identity and the imported one, without it the own one alone.
  // The earlier count of two was made up differently, from the own identity and the card's, so the
  // two searches below matter as much as the number.
  ASSERT_EQ(ders.size(), c.onceListed ? 2u : 1u);
  EXPECT_NE(std::find(ders.begin(), ders.end(), own.certificate.der), ders.end());
  EXPECT_EQ(std::find(ders.begin(), ders.end(), onCard.certificate.der), ders.end());
  auto leftOut = store.leftOut();
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(leftOut[0].module.name, "Hostile");
  // A module that was left out is still reported, with that state, and does not vanish from the
  // list.
  auto modules = store.modules();
  ASSERT_TRUE(modules.has_value()) << modules.error().message;
  ASSERT_EQ(modules->size(), 1u);
  EXPECT_EQ((*modules)[0].kind, ModuleState::Kind::leftOut);
  // Served from now on without asking the module again.
  EXPECT_TRUE(store.identities().has_value());
  store.stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "Token module \"Hostile\" (" + kHostileModule + ") is left out"), 1u) << log;
  // Three helpers ran, but only the two that failed are logged as ended. The last one is ended by
  // stop(), which must not add a line.
  EXPECT_EQ(count(log, "The certificate store's helper ended"), 2u) << log;
}

// A token that hangs while it signs: the batch fails after a step, the
// database's identities sign at once with the next helper, and a second hang
// leaves the module out.
TEST(HelperIdentityStore, ATokenThatHangsWhileItSignsCostsItsBatchAStep) {
  TempDir home, tokenHome;
  NssTestStore fixture(home.path());
  const auto& own = fixture.addIdentity("Own Signer", TestKeyType::Rsa2048);
  RegisteredToken token(fixture, tokenHome.path(), "stuck card", kHostileModule, "Stuck");
  const auto& onCard = token.addIdentity("On The Stuck Card", TestKeyType::Rsa2048);
  ScopedEnvironment conf("SOFTHSM2_CONF", token.conf().string());
  ScopedEnvironment fault("ZV_HOSTILE_TOKEN", "hang-signing");

  ::testing::internal::CaptureStderr();
  auto store = std::make_shared<HelperIdentityStore>(helperOver(fixture.databaseDir(), 1000ms));
  IdentityIndex index(store);
  auto digests = testing::batchDigests(3);
  TempDir files;
  std::string hanging = files.path() + "/hanging";
  // The module creates this file once it is stuck, so the test can wait for that moment without
  // guessing a delay.
  ScopedEnvironment told("ZV_HOSTILE_TOKEN_HANGING", hanging);
  for (int hang = 1; hang <= 2; ++hang) {
    // Needed in each round: the login belonged to the helper that the first hang ended, and the
    // next helper starts without it.
    ASSERT_TRUE(signing::logInIdentityToken(index, onCard.cn, onCard.certificate.alias, testing::kRegisteredTokenPin));
    auto began = std::chrono::steady_clock::now();
    // The call blocks for a whole step, so it runs on a thread of its own and leaves this one free
    // to use the store meanwhile.
    auto later = std::async(std::launch::async, [&] {
      return signing::signWithMyIdentity(index, onCard.cn, onCard.certificate.alias, digests, SigningThreads{});
    });
    // Only in the first round. Nothing here removes the file afterwards, so in the second round it
    // would no longer tell when the module got stuck.
    if (hang == 1) {
      // The card holds its own request, not the helper: the database's
      // identity signs meanwhile.
      ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(hanging); }));
      EXPECT_TRUE(testing::signedInOrder(
          own.certificate.der, digests,
          signing::signWithMyIdentity(index, own.cn, own.certificate.alias, digests, SigningThreads{})));
      // Asked after the other signature is complete: the card's request still being open proves
      // that the two ran side by side.
      EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
    }
    auto stuck = later.get();
    auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(stuck.has_value());
    // Neither round may give up before the step is over. The upper limit also covers the second
    // round, where the request is made once more with a new helper after the hang.
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 5s);
    if (hang == 1) {
      EXPECT_NE(stuck.error().message.find("while token module \"Stuck\" (" + kHostileModule + ") was signing"),
                std::string::npos)
          << stuck.error().message;
    } else {
      // Made again without the module: the identity is gone with it.
      EXPECT_NE(stuck.error().message.find("no longer in the store"), std::string::npos) << stuck.error().message;
    }
    EXPECT_TRUE(testing::signedInOrder(
        own.certificate.der, digests,
        signing::signWithMyIdentity(index, own.cn, own.certificate.alias, digests, SigningThreads{})));
  }
  auto records = signing::listCertificates(index);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Alias, own.certificate.alias);
  store->stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "Token module \"Stuck\" (" + kHostileModule + ") is left out"), 1u) << log;
}

// A signature is left hanging in the module, then the store is told to end its calls by a given
// time. The call must fail soon after that time, with a message about the agent quitting, and the
// module must not be blamed for it.
TEST(HelperIdentityStore, StoppingEndsAHelperStuckInAModuleAndFailsItsCallAtOnce) {
  TempDir home, tokenHome;
  NssTestStore fixture(home.path());
  RegisteredToken token(fixture, tokenHome.path(), "stuck card", kHostileModule, "Stuck");
  const auto& onCard = token.addIdentity("On The Stuck Card", TestKeyType::EcP256);
  ScopedEnvironment conf("SOFTHSM2_CONF", token.conf().string());
  ScopedEnvironment fault("ZV_HOSTILE_TOKEN", "hang-signing");

  // The default step stays in force here, so a quick failure can come only from endCallsBy() and
  // not from a step that ran out.
  auto store = std::make_shared<HelperIdentityStore>(helperOver(fixture.databaseDir()));
  IdentityIndex index(store);
  ASSERT_TRUE(signing::logInIdentityToken(index, onCard.cn, onCard.certificate.alias, testing::kRegisteredTokenPin));
  auto lookup = index.find(onCard.cn, onCard.certificate.alias);
  ASSERT_TRUE(lookup && lookup->found);
  auto key = lookup->found->key();
  ASSERT_TRUE(key.has_value()) << key.error().message;
  // The key was fetched beforehand, so this thread does nothing but sign. The 32 bytes are the
  // length of a SHA-256 digest; their content does not matter.
  auto stuck = std::async(std::launch::async, [&] { return (*key)->sign(HashKind::Sha256, std::vector<uint8_t>(32, 7)); });
  EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout) << "the module holds it";
  auto began = std::chrono::steady_clock::now();
  // The argument is a point in time and not a duration: calls still open 200 ms after `began` are
  // ended.
  store->endCallsBy(began + 200ms);
  auto result = stuck.get();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the grace, not the step of 10 s";
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("the agent quits"), std::string::npos) << result.error().message;
  EXPECT_TRUE(store->leftOut().empty()) << "a quit is nobody's fault";
  store->stop();
}

// What a stand-in helper answers that no helper may: each ends that helper,
// the call fails saying so, and the next call starts another.
TEST(HelperIdentityStore, AnAnswerThatDoesNotReadEndsTheHelper) {
  struct Case {
    const char* scenario;
    std::function<std::string(HelperIdentityStore&)> call;
    const char* says;
  };
  auto listing = [](HelperIdentityStore& store) {
    auto result = store.identities();
    return result ? std::string("listed") : result.error().message;
  };
  // Stops at the first step that fails and returns its message, so a failure in listing or
  // fetching the key shows up in place of the expected one. The count is checked before front(),
  // which needs a list that is not empty.
  auto signing = [](HelperIdentityStore& store) -> std::string {
    auto identities = store.identities();
    if (!identities) return identities.error().message;
    if (identities->size() != 1) return "listed " + std::to_string(identities->size());
    auto key = identities->front()->privateKey();
    if (!key) return key.error().message;
    auto signature = (*key)->sign(HashKind::Sha256, std::vector<uint8_t>(32, 1));
    return signature ? std::string("signed") : signature.error().message;
  };
  // A missing mark carries no message, so these cases can only say "no mark". That the helper was
  // ended shows in its pid.
  auto marking = [](HelperIdentityStore& store) {
    return store.changeMark() ? std::string("marked") : std::string("no mark");
  };
  const std::vector<Case> cases = {
      {"old-version", listing, "does not speak the agent's language"},
      {"identity-unreadable", listing, "an identity that does not read"},
      {"count-mismatch", listing, "2 identities said, 1 sent"},
      {"signature-count", signing, "0 signatures for 1 digests"},
      {"signature-empty", signing, "an empty signature"},
      {"flag", marking, "no mark"},
      {"exit", marking, "no mark"},
  };
  // Each scenario is called twice on one store. The first call must fail and end its helper; the
  // second can fail with the same words only if another helper was started and answered just as
  // badly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir home;
    HelperStoreOptions options = helperOver(std::filesystem::path(home.path()) / "nssdb");
    options.program = std::string(ZV_TEST_HELPERS_DIR) + "/fake_store_helper";
    options.arguments = {kStoreHelperArgument, c.scenario};
    ::testing::internal::CaptureStderr();
    HelperIdentityStore store(std::move(options));
    std::string said = c.call(store);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // Checked without waiting, unlike after a kill from outside: here the store ends the helper
    // itself before the call returns.
    EXPECT_FALSE(store.helperPid().has_value()) << "ended";
    std::string again = c.call(store);
    EXPECT_NE(again.find(c.says), std::string::npos) << "another helper, ended the same way: " << again;
    store.stop();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.leftOut().empty()) << "no module was running";
    if (std::string(c.scenario) == "exit") {
      EXPECT_NE(log.find("(exit status 3)"), std::string::npos) << log;
    }
  }

  // A helper that answers as it must is kept, and its mark is its own.
  TempDir home;
  HelperStoreOptions options = helperOver(std::filesystem::path(home.path()) / "nssdb");
  options.program = std::string(ZV_TEST_HELPERS_DIR) + "/fake_store_helper";
  options.arguments = {kStoreHelperArgument, "ok"};
  HelperIdentityStore store(std::move(options));
  auto mark = store.changeMark();
  ASSERT_TRUE(mark.has_value());
  // The number a helper sends is not passed on as it is. Otherwise two helpers that happened to
  // send the same number would look like one unchanged store.
  EXPECT_NE(*mark, 5u) << "mixed with the helper it came from";
  EXPECT_EQ(store.changeMark(), mark);
  EXPECT_EQ(listing(store), "listed");
  EXPECT_TRUE(store.helperPid().has_value());
}

}  // namespace
}  // namespace zavivede::platform
