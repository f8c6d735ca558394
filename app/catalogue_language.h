// Which of quibo's catalogues speaks the user's language, read from the
// locale variables as gettext reads them: LANGUAGE (a list by preference)
// first, then the first of LC_ALL, LC_MESSAGES and LANG that is set. A "C"
// or "POSIX" locale means English whatever LANGUAGE says.
#pragma once

#include <string>
#include <vector>

namespace quibo {

struct LocaleVariables {
  std::string language;    // LANGUAGE: "zh_TW:zh_CN:en"
  std::string lcAll;       // LC_ALL
  std::string lcMessages;  // LC_MESSAGES
  std::string lang;        // LANG
};

// The locale variables of this process.
[[nodiscard]] LocaleVariables LocaleVariablesOfThisProcess();

// The catalogue names to try, best first ("zh_CN", then "pt_BR" and "pt"
// for a language without a Chinese mapping); empty when the first choice is
// English or the locale is C, since English is the source text itself.
// zh, zh_CN and zh_SG read Simplified Chinese (zh_CN); zh_TW and zh_HK
// Traditional (zh_TW). Encodings and modifiers (".UTF-8", "@euro") are
// ignored. CatalogueNames({.lang = "zh_SG.UTF-8"}) == {"zh_CN"}.
[[nodiscard]] std::vector<std::string> CatalogueNames(const LocaleVariables& variables);

}  // namespace quibo
