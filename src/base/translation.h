#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The agent's own texts in the user's language, through GNU gettext. The
// English text is the message id, so a missing catalogue, a language without
// one or a text not yet translated shows the English, never nothing:
//
//   usage += _("Without an option the agent starts.\n");
//   refusal += _f("{}: unknown argument '{}'\n", program, argument);
//   line = _n("{} site may sign", "{} sites may sign", count, count);
//
// xgettext finds the texts by these three names (cmake/translations.cmake),
// so a text is written out whole at the call, never put together from pieces
// or passed in a variable. Words that others fix (replies, console lines the
// agent's callers read, file contents, a protocol's words) are not
// translated.
namespace zavivede {

inline constexpr const char* kTextDomain = "zavivede";

// Takes the language of the agent's texts from the environment, as GNU
// programs do (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), or from `locale` when it
// is given ("pt_BR.UTF-8", "C"), and their catalogues from `catalogueFolder`
// (<language>/LC_MESSAGES/zavivede.mo; empty: the system's folder). The
// translations come out in UTF-8, as every other text of the agent.
//
// Only the lookups of these texts run in that locale: the process stays in
// the C locale, so that numbers (the JSON reader keeps a number's text with
// the locale's decimal point), the C library's own messages (strerror in an
// error's cause, which replies and console lines carry) and the texts of
// every library keep the bytes they have on any machine.
//
// Called in main before any thread starts; a later call (a test) replaces the
// choice, and must not meet a lookup on another thread.
void useLanguage(const std::string& catalogueFolder, const std::string& locale = "");

// The text in the user's language; `english`, a string literal, when it has
// no translation there.
const char* _(const char* english);

// The checks that keep a translator's slip from reaching the user, shared
// with the tests that read po/.
namespace translation {

// The replacement fields of a fmt format text, sorted, each written as its
// argument (automatic numbering made explicit: "{} {}" has "0" and "1") and
// its format options ("0:>4"). Unset for a text fmt would refuse (a lone brace,
// automatic and manual numbering mixed) and for a width or precision taken
// from an argument, which this does not follow.
std::optional<std::vector<std::string>> fieldsOf(std::string_view format);

// Whether a translation asks for the same arguments, formatted the same
// way, as its English text; the order may change ("{1} ... {0}").
bool sameFields(std::string_view english, std::string_view translated);

// `shown` filled in with the arguments, or `english` when `shown` has other
// fields than `english` or fmt refuses it: a broken translation costs the
// user the translation, never the text or the agent.
std::string fill(std::string_view english, std::string_view shown, fmt::format_args args);

std::string translateAndFill(std::string_view english, fmt::format_args args);

template <typename... Args>
std::string_view textOf(fmt::format_string<Args...> format) {
  fmt::string_view text = format;
  return {text.data(), text.size()};
}

std::string translateAndFillPlural(std::string_view singular, std::string_view plural, unsigned long count,
                                   fmt::format_args args);

}  // namespace translation

// A format text in the user's language, filled in with fmt. The English text
// is checked against the arguments when the call compiles; a translation is
// used only where it has the same fields (see translation::fill).
template <typename... Args>
std::string _f(fmt::format_string<Args...> english, Args&&... args) {
  return translation::translateAndFill(translation::textOf<Args...>(english), fmt::make_format_args(args...));
}

// The form of a counted text that the user's language takes for `count`
// (English: the singular for 1 alone), filled in. `count` chooses the form
// only: it is among the arguments when the text shows it.
template <typename... Args>
std::string _n(fmt::format_string<Args...> singular, fmt::format_string<Args...> plural, unsigned long count,
               Args&&... args) {
  return translation::translateAndFillPlural(translation::textOf<Args...>(singular), translation::textOf<Args...>(plural),
                                            count, fmt::make_format_args(args...));
}

}  // namespace zavivede
