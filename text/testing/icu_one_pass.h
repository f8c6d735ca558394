// The reference the converters are checked against: ICU itself, one fresh
// converter pair, the whole input in one call, default substitution.
#pragma once

#include <unicode/ucnv.h>

#include <string>
#include <string_view>

namespace quibo::test {

// `bytes` converted from ICU charset `from` to `to`; empty when ICU fails.
[[nodiscard]] inline std::string IcuOnePass(std::string_view bytes, const char* from,
                                            const char* to) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* source = ucnv_open(from, &status);
  UConverter* target = ucnv_open(to, &status);
  std::string out(bytes.size() * 4 + 16, '\0');
  char* dst = out.data();
  const char* src = bytes.data();
  if (U_SUCCESS(status)) {
    ucnv_convertEx(target, source, &dst, out.data() + out.size(), &src, bytes.data() + bytes.size(),
                   nullptr, nullptr, nullptr, nullptr, true, true, &status);
  }
  ucnv_close(source);
  ucnv_close(target);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(dst - out.data()) : 0);
  return out;
}

}  // namespace quibo::test
