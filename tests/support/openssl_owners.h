// Owners of the OpenSSL objects the test fixtures make, and the one way a
// fixture gives up when the system cannot give it what it needs.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quibo::test {

// Frees an OpenSSL object with `Free`, its own free routine.
template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using BioOwner = std::unique_ptr<BIO, OpenSslFree<&BIO_free>>;
using CertificateOwner = std::unique_ptr<X509, OpenSslFree<&X509_free>>;
using KeyOwner = std::unique_ptr<EVP_PKEY, OpenSslFree<&EVP_PKEY_free>>;
using SslContextOwner = std::unique_ptr<SSL_CTX, OpenSslFree<&SSL_CTX_free>>;
using SslOwner = std::unique_ptr<SSL, OpenSslFree<&SSL_free>>;

// Ends the test program: a fixture that cannot be built (no socket, an
// OpenSSL call refused) means a broken machine, not a failed test. Prints
// `what` with errno's text and OpenSSL's queued errors, then aborts.
[[noreturn]] void AbortFixture(const char* what);

}  // namespace quibo::test
