#include "base/secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/records.h"

namespace zavivede {
namespace {

// The object's own bytes, where a short value lives: it is made in storage
// of the test's, so that what it leaves behind can be read once it is gone.
struct Storage {
  alignas(Secret) std::array<unsigned char, sizeof(Secret)> bytes{};

  Secret& make(std::string_view text) { return *new (bytes.data()) Secret(text); }
  bool holds(std::string_view text) const {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
  }
};

constexpr std::string_view kShortPin = "4711-pin";  // fits inside the object
constexpr std::string_view kLongPassword = "a password far too long for any short string buffer";

TEST(Secret, LeavesNoCopyInItsOwnBufferWhenDestroyedMovedFromOrGrown) {
  {
    Storage storage;
    Secret& pin = storage.make(kShortPin);
    ASSERT_TRUE(storage.holds(kShortPin)) << "the value must live inside the object for this case to show anything";
    pin.~Secret();
    EXPECT_FALSE(storage.holds(kShortPin));
  }
  {
    Storage storage;
    Secret& pin = storage.make(kShortPin);
    Secret taken(std::move(pin));
    EXPECT_EQ(taken.view(), kShortPin);
    EXPECT_TRUE(pin.empty());
    EXPECT_FALSE(storage.holds(kShortPin));
    pin.~Secret();
  }
  {
    Storage storage;
    Secret& pin = storage.make(kShortPin);
    Secret other("other");
    other = std::move(pin);
    EXPECT_EQ(other.view(), kShortPin);
    EXPECT_FALSE(storage.holds(kShortPin));
    pin.~Secret();
  }
  {
    // Grown onto the heap, by appending and by taking another value.
    Storage storage;
    Secret& pin = storage.make(kShortPin);
    pin += kLongPassword;
    EXPECT_EQ(pin.view(), std::string(kShortPin) + std::string(kLongPassword));
    EXPECT_FALSE(storage.holds(kShortPin));
    pin.~Secret();
  }
  {
    Storage storage;
    Secret& pin = storage.make(kShortPin);
    pin.assign(kLongPassword);
    EXPECT_FALSE(storage.holds(kShortPin));
    // A part of itself is taken whole, not read from a wiped buffer.
    pin.assign(pin.view().substr(2, 8));
    EXPECT_EQ(pin.view(), kLongPassword.substr(2, 8));
    pin.~Secret();
  }
}

TEST(Secret, WipingTakesEveryByteOfTheBufferAndContainer) {
  std::array<unsigned char, 5> raw{1, 2, 3, 4, 5};
  wipeMemory(raw.data(), raw.size());
  EXPECT_EQ(raw, (std::array<unsigned char, 5>{}));
  std::vector<uint32_t> words{0xdeadbeef, 0x12345678};
  wipeContents(words);
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0}));
  wipeMemory(nullptr, 0);  // nothing to wipe is no fault
}

TEST(Secret, IsFormattedAsTheMaskWhateverItHolds) {
  EXPECT_EQ(fmt::format("{}", Secret(kLongPassword)), "***");
  EXPECT_EQ(fmt::format("PIN {}.", Secret(kShortPin)), "PIN ***.");
  EXPECT_EQ(fmt::format("[{:>5}]", Secret("x")), "[  ***]");
  EXPECT_EQ(fmt::format("{}", SecretBytes{1, 2, 3}), "***");
  // Read as itself only where it is asked for.
  EXPECT_EQ(Secret(kShortPin).view(), kShortPin);
  EXPECT_TRUE(Secret(kShortPin) == kShortPin);
}

TEST(Secret, AnOutputMasksTheSecretItWasMadeFor) {
  std::vector<std::string> written;
  console::Output out([&written](console::Output::Stream, std::string_view text) { written.emplace_back(text); });
  Secret pin(kShortPin, out);
  out.log(fmt::format("presenting {} as typed: {}", pin, pin.view()));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("presenting *** as typed: ***"), std::string::npos) << written[0];
  EXPECT_EQ(written[0].find(kShortPin), std::string::npos);
  // The output's own copy outlives the secret: a later line still hides it.
  { Secret gone(kLongPassword, out); }
  EXPECT_EQ(out.mask(std::string(kLongPassword)), "***");
}

struct Login {
  std::string Cn;
  Secret Password;
};

auto recordFields(std::type_identity<Login>) {
  return std::tuple{field("cn", &Login::Cn), field("password", &Login::Password)};
}

TEST(Secret, ARecordReadsASecretFieldFromJsonAndDumpsItMasked) {
  console::Output scope;
  Login login;
  decodeLenient(R"({"cn":"Ana","password":"1234-5678"})", login, &scope);
  EXPECT_EQ(login.Cn, "Ana");
  EXPECT_EQ(login.Password.view(), "1234-5678");
  EXPECT_EQ(scope.mask("pin 1234-5678"), "pin ***") << "learnt as it was read";
  EXPECT_EQ(toJson(login), R"({"cn":"Ana","password":"***"})");
  // An empty one hides nothing: written as it is, as a request that asks
  // for a login sends it.
  EXPECT_EQ(toJson(Login{"Ana", ""}), R"({"cn":"Ana","password":""})");

  // Strict reading: the same, and a value of another kind names the type.
  Login strict;
  console::Output another;
  ASSERT_TRUE(decodeStrict(R"({"password":"strict-pin"})", strict, json_tree::Extent::WholeText, &another));
  EXPECT_EQ(strict.Password.view(), "strict-pin");
  EXPECT_EQ(another.mask("strict-pin"), "***");
  auto wrong = decodeStrict(R"({"password":5})", strict);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("of type string"), std::string::npos) << wrong.error().message;
  EXPECT_EQ(strict.Password.view(), "strict-pin");

  // Without a scope nothing is learnt, and a null leaves the field.
  console::Output untold;
  Login lenient;
  decodeLenient(R"({"password":"quiet-pin"})", lenient);
  decodeLenient(R"({"password":null})", lenient);
  EXPECT_EQ(lenient.Password.view(), "quiet-pin");
  EXPECT_EQ(untold.mask("quiet-pin"), "quiet-pin");
}

}  // namespace
}  // namespace zavivede
