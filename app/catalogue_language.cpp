/*
 * Turns the gettext locale variables into the catalogue names to try, best first. CatalogueNames
 * takes the first non-empty of LC_ALL, LC_MESSAGES and LANG as the locale, and gives nothing when
 * that is empty, C or POSIX. Otherwise each colon-separated LANGUAGE entry, then that locale,
 * expands through NamesFor, and the joined list is cut at the first "en" and freed of repeats.
 */
#include "app/catalogue_language.h"

#include <algorithm>
#include <cstdlib>

namespace quibo {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// "zh_CN.UTF-8@mod" -> "zh_CN".
std::string WithoutEncoding(const std::string& locale) {
  return locale.substr(0, locale.find_first_of(".@"));
}

// The catalogues for one locale name, best first; {"en"} stands for the
// source text.
std::vector<std::string> NamesFor(const std::string& locale) {
  const std::string name = WithoutEncoding(locale);
  const std::string language = name.substr(0, name.find('_'));
  if (language.empty()) return {};
  if (language == "en") return {"en"};
  if (language == "zh") {
    // Only these three regions read Traditional Chinese; zh_SG and a bare zh fall through to
    // zh_CN.
    if (name == "zh_TW" || name == "zh_HK" || name == "zh_MO") return {"zh_TW"};
    return {"zh_CN"};
  }
  if (name == language) return {language};
  // A regional name falls back to its language: "pt_BR" gives {"pt_BR", "pt"}.
  return {name, language};
}

}  // namespace

LocaleVariables LocaleVariablesOfThisProcess() {
  return {.language = Variable("LANGUAGE"),
          .lcAll = Variable("LC_ALL"),
          .lcMessages = Variable("LC_MESSAGES"),
          .lang = Variable("LANG")};
}

std::vector<std::string> CatalogueNames(const LocaleVariables& variables) {
  std::string locale;
  for (const std::string* candidate : {&variables.lcAll, &variables.lcMessages, &variables.lang}) {
    if (!candidate->empty()) {
      locale = *candidate;
      break;
    }
  }
  const std::string base = WithoutEncoding(locale);
  if (base.empty() || base == "C" || base == "POSIX") return {};
  std::vector<std::string> wanted;
  std::string::size_type from = 0;
  // The <= lets the loop visit a trailing empty segment, and npos from find is clamped to the
  // size. So "::zh_SG:" splits into "", "", "zh_SG" and "", and the empty segments add nothing.
  while (from <= variables.language.size()) {
    const auto end = std::min(variables.language.find(':', from), variables.language.size());
    for (std::string& name : NamesFor(variables.language.substr(from, end - from))) {
      wanted.push_back(std::move(name));
    }
    from = end + 1;
  }
  for (std::string& name : NamesFor(locale)) wanted.push_back(std::move(name));
  std::vector<std::string> names;
  for (std::string& name : wanted) {
    // English is the source text, so no later name is ever needed: "en:zh_CN" gives an empty list.
    if (name == "en") break;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace quibo
