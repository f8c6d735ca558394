/*
 * Checks CatalogueNames against a table whose variables are listed as LANGUAGE, LC_ALL,
 * LC_MESSAGES and LANG, each with the names it should give.
 */
#include "app/catalogue_language.h"

#include <gtest/gtest.h>

namespace quibo {
namespace {

// The rows cover C and POSIX overriding LANGUAGE, LC_ALL winning over LC_MESSAGES, the Chinese
// regions, empty LANGUAGE segments, the cut at "en", and LANGUAGE ignored when no locale variable
// is set.
TEST(CatalogueNames, FollowGettextsOrderAndChineseRegions) {
  struct Case {
    LocaleVariables variables;
    std::vector<std::string> names;
  } cases[] = {
      {{"", "", "", ""}, {}},
      {{"", "", "", "C.UTF-8"}, {}},
      {{"", "", "", "POSIX"}, {}},
      {{"", "", "", "en_US.UTF-8"}, {}},
      {{"", "", "", "zh_CN.UTF-8"}, {"zh_CN"}},
      {{"", "", "", "zh_SG.GB18030"}, {"zh_CN"}},
      {{"", "", "", "zh"}, {"zh_CN"}},
      {{"", "", "", "zh_TW.UTF-8"}, {"zh_TW"}},
      {{"", "", "", "zh_HK.UTF-8"}, {"zh_TW"}},
      {{"", "", "", "pt_BR.UTF-8@mod"}, {"pt_BR", "pt"}},
      {{"", "", "zh_TW.UTF-8", "zh_CN.UTF-8"}, {"zh_TW"}},
      {{"", "de_DE.UTF-8", "zh_TW.UTF-8", ""}, {"de_DE", "de"}},
      {{"", "C", "zh_TW.UTF-8", ""}, {}},
      {{"zh_TW:zh_CN", "", "", "en_US.UTF-8"}, {"zh_TW", "zh_CN"}},
      {{"fr:zh_CN", "", "", "zh_CN.UTF-8"}, {"fr", "zh_CN"}},
      {{"en:zh_CN", "", "", "zh_CN.UTF-8"}, {}},
      {{"zh_CN:en", "", "", "zh_TW.UTF-8"}, {"zh_CN"}},
      {{"::zh_SG:", "", "", "de_DE.UTF-8"}, {"zh_CN", "de_DE", "de"}},
      {{"zh_CN", "", "", "C.UTF-8"}, {}},
      {{"zh_CN", "", "", ""}, {}},
  };
  for (const Case& c : cases) {
    const LocaleVariables& v = c.variables;
    // Printing all four variables identifies the failing row, since EXPECT_EQ alone shows only the
    // two lists.
    EXPECT_EQ(CatalogueNames(v), c.names) << "LANGUAGE=" << v.language << " LC_ALL=" << v.lcAll
                                          << " LC_MESSAGES=" << v.lcMessages << " LANG=" << v.lang;
  }
}

}  // namespace
}  // namespace quibo
