#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/openssl_owners.h"

namespace quibo::test {
namespace {

KeyOwner MakeKey() {
  KeyOwner key(EVP_EC_gen("P-256"));
  if (!key) AbortFixture("EVP_EC_gen");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names both issuer and subject, so value strings that derive from them, such as
  // "hash" for the subject key identifier, can be resolved.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Index -1 appends; X509_add_ext stores a copy, so the local extension is freed below.
  if (!extension || X509_add_ext(cert, extension, -1) != 1) AbortFixture("X509_add_ext");
  X509_EXTENSION_free(extension);
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey`
// (self-signed when `issuer` is null).
CertificateOwner MakeCertificate(const char* commonName, EVP_PKEY* subjectKey, X509* issuer,
                                 EVP_PKEY* issuerKey, long serial, bool authority) {
  CertificateOwner cert(X509_new());
  if (!cert) AbortFixture("X509_new");
  // Version numbers count from zero, so 2 is X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour (3600 s) back to 24 hours (86400 s) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate's issuer name is its own subject name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (authority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // The IP subject alternative name lets a client that checks the host match the certificate
    // against 127.0.0.1.
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signed last: changing any field afterwards would make the signature wrong; X509_sign returns 0
  // on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) AbortFixture("X509_sign");
  return cert;
}

std::string CertificatePem(X509* cert) {
  BioOwner bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) AbortFixture("PEM_write_bio_X509");
  char* data = nullptr;
  // The memory BIO's data has no terminating NUL, so the returned length bounds the copy.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

std::string KeyPem(EVP_PKEY* key) {
  BioOwner bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    AbortFixture("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

// Files made by WriteTemporaryFile, removed when the program ends.
struct TemporaryFiles {
  std::mutex mutex;
  std::vector<std::string> paths;
  ~TemporaryFiles() {
    for (const std::string& path : paths) unlink(path.c_str());
  }
};

TemporaryFiles& TemporaryFilesMade() {
  // Made on first use; its destructor runs at program exit and unlinks every path recorded.
  static TemporaryFiles files;
  return files;
}

}  // namespace

TestCertificates MakeTestCertificates() {
  KeyOwner authorityKey = MakeKey();
  CertificateOwner authority = MakeCertificate("quibo test authority", authorityKey.get(), nullptr,
                                               authorityKey.get(), 1, true);
  KeyOwner serverKey = MakeKey();
  CertificateOwner server =
      MakeCertificate("127.0.0.1", serverKey.get(), authority.get(), authorityKey.get(), 2, false);
  // Only the authority's certificate is returned, for clients to trust; its key is discarded.
  return {.authorityPem = CertificatePem(authority.get()),
          .server = {.certificatePem = CertificatePem(server.get()),
                     .privateKeyPem = KeyPem(serverKey.get())}};
}

std::string WriteTemporaryFile(const std::string& contents) {
  std::string path = (std::filesystem::temp_directory_path() / "quibo-XXXXXX").string();
  // mkstemp rewrites the six X's in place, so `path` then holds the real file name.
  int fd = mkstemp(path.data());
  if (fd < 0) AbortFixture("mkstemp");
  size_t written = 0;
  // write may take fewer bytes than asked, so this loops until all are written.
  while (written < contents.size()) {
    ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    if (n <= 0) AbortFixture("write");
    written += size_t(n);
  }
  close(fd);
  TemporaryFiles& files = TemporaryFilesMade();
  // Locked because several tests may write files at once.
  std::lock_guard lock(files.mutex);
  files.paths.push_back(path);
  return path;
}

}  // namespace quibo::test
