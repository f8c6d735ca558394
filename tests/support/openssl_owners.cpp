/*
 * Ends a test program whose fixture could not be built, with the reason.
 */
#include "tests/support/openssl_owners.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quibo::test {

void AbortFixture(const char* what) {
  const int error = errno;
  std::fprintf(stderr, "test fixture: %s failed (%s)\n", what, std::strerror(error));
  // Prints OpenSSL's queued errors and empties the queue.
  ERR_print_errors_fp(stderr);
  std::abort();
}

}  // namespace quibo::test
