// The one line a failed request leaves on stderr, for a user who started
// quibo from a terminal; the caller still gets its empty result as before.
#pragma once

#include <string>
#include <string_view>

#include "text/types.h"

namespace quibo {

// How a reason (marked with QUIBO_TR_NOOP) is said in the user's language:
// set once by the program before any request, English until then.
using FailureWording = std::string (*)(const char* english);
void UseFailureWording(FailureWording wording);

// `english` as the wording set above says it.
[[nodiscard]] std::string InUsersWords(const char* english);

// "quibo: <url>: <reason>\n", the reason in the user's words, with every
// byte of the url that is not printable ASCII written as %XX, so that no
// control byte reaches the terminal. FailureLine("http://h/a\nb",
// "timed out") == "quibo: http://h/a%0Ab: timed out\n" in English.
[[nodiscard]] Text FailureLine(const Text& url, std::string_view reason);

// Writes FailureLine(url, reason) to stderr in one write, so that lines from
// requests on different threads never mix.
void ReportFailure(const Text& url, std::string_view reason);

}  // namespace quibo
