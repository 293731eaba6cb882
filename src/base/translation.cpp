#include "base/translation.h"

#include <fmt/format.h>
#include <libintl.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

namespace zavivede {

namespace {

// The user's LC_MESSAGES alone, every other category C; null: English. The
// one piece of process-wide state here, like the text domain's binding: set
// at start, then only read.
std::atomic<locale_t> chosenLocale{nullptr};

// A lookup made in the chosen locale; the calling thread's own locale (the
// C locale of the whole process) is back before anything else runs on it.
template <typename Lookup>
const char* inChosenLocale(Lookup lookup) {
  locale_t chosen = chosenLocale.load(std::memory_order_acquire);
  if (!chosen) return nullptr;
  locale_t previous = ::uselocale(chosen);
  const char* shown = lookup();
  ::uselocale(previous);
  return shown;
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `shown` when its fields are those of one of the English texts and fmt
// takes it, else `english`, which the compiler checked against the arguments.
std::string fillFrom(std::string_view english, std::string_view shown, std::initializer_list<std::string_view> models,
                     fmt::format_args args) {
  if (shown != english) {
    for (std::string_view model : models) {
      if (!translation::sameFields(model, shown)) continue;
      try {
        return fmt::vformat(shown, args);
      } catch (const fmt::format_error&) {
        break;
      }
    }
  }
  return fmt::vformat(english, args);
}

}  // namespace

void useLanguage(const std::string& catalogueFolder, const std::string& locale) {
  if (!catalogueFolder.empty()) ::bindtextdomain(kTextDomain, catalogueFolder.c_str());
  ::bind_textdomain_codeset(kTextDomain, "UTF-8");
  // A locale that is not installed leaves the texts in English, as
  // setlocale failing leaves a GNU program in the C locale.
  locale_t made = ::newlocale(LC_MESSAGES_MASK, locale.c_str(), static_cast<locale_t>(nullptr));
  if (locale_t before = chosenLocale.exchange(made, std::memory_order_acq_rel)) ::freelocale(before);
}

const char* _(const char* english) {
  const char* shown = inChosenLocale([&] { return ::dgettext(kTextDomain, english); });
  return shown ? shown : english;
}

namespace translation {

std::optional<std::vector<std::string>> fieldsOf(std::string_view format) {
  std::vector<std::string> fields;
  int automatic = 0;
  bool manual = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (format[i] != '{') continue;
    if (i + 1 < format.size() && format[i + 1] == '{') {
      ++i;
      continue;
    }
    size_t end = format.find_first_of("{}", i + 1);
    if (end == std::string_view::npos || format[end] == '{') return std::nullopt;
    std::string_view field = format.substr(i + 1, end - i - 1);
    size_t colon = field.find(':');
    std::string_view argument = field.substr(0, colon);
    // "{0:}" is "{0}" to fmt.
    std::string_view options = colon == std::string_view::npos || colon + 1 == field.size() ? std::string_view()
                                                                                            : field.substr(colon);
    std::string name;
    if (argument.empty()) {
      name = std::to_string(automatic++);
    } else {
      manual = true;
      // A named argument keeps its name, apart from the numbers.
      name = isDigits(argument) ? std::string(argument) : "=" + std::string(argument);
    }
    fields.push_back(name + std::string(options));
    i = end;
  }
  if (automatic > 0 && manual) return std::nullopt;
  std::sort(fields.begin(), fields.end());
  return fields;
}

bool sameFields(std::string_view english, std::string_view translated) {
  auto expected = fieldsOf(english);
  return expected && fieldsOf(translated) == expected;
}

std::string fill(std::string_view english, std::string_view shown, fmt::format_args args) {
  return fillFrom(english, shown, {english}, args);
}

std::string translateAndFill(std::string_view english, fmt::format_args args) {
  // The message id must end in a NUL; a format text need not.
  const std::string id(english);
  const char* shown = _(id.c_str());
  return fill(english, shown, args);
}

std::string translateAndFillPlural(std::string_view singular, std::string_view plural, unsigned long count,
                                   fmt::format_args args) {
  const std::string one(singular);
  const std::string many(plural);
  std::string_view english = count == 1 ? singular : plural;
  const char* shown = inChosenLocale([&] { return ::dngettext(kTextDomain, one.c_str(), many.c_str(), count); });
  return fillFrom(english, shown ? std::string_view(shown) : english, {singular, plural}, args);
}

}  // namespace translation

}  // namespace zavivede
