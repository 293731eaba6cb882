// The agent's own texts in the user's language: the fields a translation must
// keep, the English that a broken or missing one leaves, real catalogues
// compiled by msgfmt, and po/ held to the texts of the sources.
#include "base/translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/agent_process.h"
#include "kit/locales.h"
#include "kit/po_file.h"

namespace {

using zavivede::_;
using zavivede::_f;
using zavivede::_n;
namespace zt = zavivede::testing;
namespace translation = zavivede::translation;

using Fields = std::optional<std::vector<std::string>>;

TEST(TranslationFields, AreReadAsFmtReadsThem) {
  struct Case {
    std::string_view format;
    Fields fields;
  };
  const Case cases[] = {
      {"no field at all", std::vector<std::string>{}},
      {"{}: unknown argument '{}'\n", std::vector<std::string>{"0", "1"}},
      {"{1} antes de {0}", std::vector<std::string>{"0", "1"}},
      {"{0} e {0}", std::vector<std::string>{"0", "0"}},
      {"{:>4} e {}", std::vector<std::string>{"0:>4", "1"}},
      {"{0:} e {1}", std::vector<std::string>{"0", "1"}},
      {"{{literal}} {}", std::vector<std::string>{"0"}},
      {"100% of {name}", std::vector<std::string>{"=name"}},
      // What fmt refuses, and a width taken from an argument.
      {"{} and {1}", std::nullopt},
      {"a lone { brace", std::nullopt},
      {"a lone } brace", std::nullopt},
      {"{", std::nullopt},
      {"{:{}}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(translation::fieldsOf(c.format), c.fields) << c.format;
}

TEST(TranslationFields, ATranslationMayReorderThemButNotChangeThem) {
  const std::string_view english = "{}: unknown argument '{}'\n";
  struct Case {
    std::string_view translated;
    bool same;
  };
  const Case cases[] = {
      {"{}: argumento desconhecido '{}'\n", true},
      {"{1} é desconhecido para {0}\n", true},
      {"{0}: argumento desconhecido\n", false},
      {"{}: argumento '{}' {}\n", false},
      {"{0}: '{1:>9}'\n", false},
      {"{}: argumento desconhecido '{1}'\n", false},
      {"{0}: {{1}}\n", false},
      {"{nome}: '{}'\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(translation::sameFields(english, c.translated), c.same) << c.translated;
}

TEST(TranslationFill, ABrokenTranslationShowsTheEnglishTextFilledIn) {
  const std::string_view english = "{}: unknown argument '{}'\n";
  const std::string program = "zavivede";
  const char* argument = "--x";
  struct Case {
    std::string_view shown;
    std::string_view expected;
  };
  const Case cases[] = {
      {english, "zavivede: unknown argument '--x'\n"},
      {"{}: argumento desconhecido '{}'\n", "zavivede: argumento desconhecido '--x'\n"},
      {"{1} não é argumento de {0}\n", "--x não é argumento de zavivede\n"},
      // A field past the arguments, one too many, one missing, a lone brace,
      // nothing at all: fmt would throw or drop a word.
      {"{}: argumento desconhecido '{2}'\n", "zavivede: unknown argument '--x'\n"},
      {"{}: {}: {}\n", "zavivede: unknown argument '--x'\n"},
      {"{}: argumento desconhecido\n", "zavivede: unknown argument '--x'\n"},
      {"{}: argumento '{}' {\n", "zavivede: unknown argument '--x'\n"},
      {"", "zavivede: unknown argument '--x'\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translation::fill(english, c.shown, fmt::make_format_args(program, argument)), c.expected) << c.shown;
  }
}

// A catalogue compiled by msgfmt and bound as the agent binds its own, in a
// Brazilian locale; the test process is English again afterwards.
class TranslationCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  }
  void TearDown() override { zavivede::useLanguage("", "C"); }

  void useCatalogue(const std::string& entries) {
    auto compiled = zt::compileCatalogue(entries, folder.path());
    ASSERT_TRUE(compiled) << compiled.error().message;
    zavivede::useLanguage(folder.path(), "pt_BR.UTF-8");
  }

  zt::TempDir folder;
};

TEST_F(TranslationCatalogue, TextsComeInTheChosenLanguageAndBackInEnglish) {
  useCatalogue(R"(msgid "Allowed"
msgstr "Permitido"

msgid "{} of {}"
msgstr "{1} de {0}"

msgid "{} certificate"
msgid_plural "{} certificates"
msgstr[0] "{} certificado"
msgstr[1] "{} certificados"
)");
  EXPECT_STREQ(_("Allowed"), "Permitido");
  EXPECT_STREQ(_("Not in the catalogue"), "Not in the catalogue");
  EXPECT_EQ(_f("{} of {}", 1, 2), "2 de 1");
  EXPECT_EQ(_f("Not in the catalogue: {}", 3), "Not in the catalogue: 3");
  // Brazilian Portuguese counts none as one.
  EXPECT_EQ(_n("{} certificate", "{} certificates", 0, 0), "0 certificado");
  EXPECT_EQ(_n("{} certificate", "{} certificates", 1, 1), "1 certificado");
  EXPECT_EQ(_n("{} certificate", "{} certificates", 2, 2), "2 certificados");

  zavivede::useLanguage(folder.path(), "C");
  EXPECT_STREQ(_("Allowed"), "Allowed");
  EXPECT_EQ(_f("{} of {}", 1, 2), "1 of 2");
  EXPECT_EQ(_n("{} certificate", "{} certificates", 0, 0), "0 certificates");
  EXPECT_EQ(_n("{} certificate", "{} certificates", 1, 1), "1 certificate");
}

TEST_F(TranslationCatalogue, ATranslatorsSlipShowsTheEnglishText) {
  useCatalogue(R"(msgid "{}: unknown argument '{}'\n"
msgstr "{}: argumento desconhecido\n"

msgid "{} of {}"
msgstr "{} de {} de {}"

msgid "Width {:>4}"
msgstr "Largura {:<4}"

msgid "{} certificate"
msgid_plural "{} certificates"
msgstr[0] "um certificado só"
msgstr[1] "{} certificados"
)");
  EXPECT_EQ(_f("{}: unknown argument '{}'\n", "zavivede", "-h"), "zavivede: unknown argument '-h'\n");
  EXPECT_EQ(_f("{} of {}", 1, 2), "1 of 2");
  EXPECT_EQ(_f("Width {:>4}", 7), "Width    7");
  // Each form on its own: the broken one gives way, the sound one stays.
  EXPECT_EQ(_n("{} certificate", "{} certificates", 1, 1), "1 certificate");
  EXPECT_EQ(_n("{} certificate", "{} certificates", 3, 3), "3 certificados");
}

TEST_F(TranslationCatalogue, AFolderWithoutTheCatalogueLeavesEnglish) {
  zavivede::useLanguage(folder.path(), "pt_BR.UTF-8");
  EXPECT_STREQ(_("Allowed"), "Allowed");
  EXPECT_EQ(_f("{} of {}", 1, 2), "1 of 2");
}

// Every po/<language>.po.
std::vector<std::string> poFilesOfTheSources() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(ZV_PO_DIR)) {
    if (entry.path().extension() == ".po") found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(PoCatalogues, EveryTranslationAsksForTheFieldsOfItsEnglishText) {
  std::vector<std::string> files = poFilesOfTheSources();
  ASSERT_FALSE(files.empty()) << ZV_PO_DIR;
  for (const std::string& file : files) {
    auto entries = zt::readPoFile(file);
    ASSERT_TRUE(entries) << entries.error().message;
    for (const zt::PoEntry& entry : *entries) {
      const std::string where = file + ":" + std::to_string(entry.line);
      EXPECT_TRUE(translation::fieldsOf(entry.id)) << where << ": fields that a translation cannot be held to";
      if (!entry.translated()) continue;
      for (const std::string& form : entry.forms) {
        bool same = translation::sameFields(entry.id, form) ||
                    (entry.plural && translation::sameFields(*entry.plural, form));
        EXPECT_TRUE(same) << where << ": the translation\n" << form << "\nhas other fields than\n" << entry.id;
      }
    }
  }
}

TEST(PoCatalogues, TranslateEveryTextOfTheSources) {
  auto texts = zt::readPoFile(ZV_TEMPLATE);
  ASSERT_TRUE(texts) << texts.error().message;
  ASSERT_FALSE(texts->empty()) << "xgettext found no text in the sources";
  for (const std::string& file : poFilesOfTheSources()) {
    auto entries = zt::readPoFile(file);
    ASSERT_TRUE(entries) << entries.error().message;
    std::map<std::pair<std::string, std::string>, const zt::PoEntry*> byId;
    for (const zt::PoEntry& entry : *entries) byId[{entry.context, entry.id}] = &entry;
    for (const zt::PoEntry& text : *texts) {
      auto found = byId.find({text.context, text.id});
      bool done = found != byId.end() && found->second->translated() && found->second->plural == text.plural;
      EXPECT_TRUE(done) << file << " does not translate\n"
                        << text.id << "\n(cmake --build build --target zavivede_update_po merges new texts in)";
    }
  }
}

}  // namespace
