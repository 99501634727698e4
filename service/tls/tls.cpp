#include "service/tls/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "internal/file.hpp"
#include "internal/shell_word.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPemSize = 1 << 20;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The last OpenSSL error, and the queue cleared so nothing leaks into later calls.
std::string OpensslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown error";
}

// Never prompts: a daemon has no terminal, and an encrypted key is refused instead.
int NoPassphrase(char*, int, int, void*) { return -1; }

// `mode`, when given, gets the mode of the file read.
Result<std::string> ReadFile(const fs::path& path, mode_t* mode = nullptr) {
  Result<std::string> data = ReadCappedFile(path, kMaxPemSize, mode);
  if (!data) return Error::Wrap(path.string() + ": cannot read", data.take_error());
  return data;
}

BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string AsnTimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return "an unreadable date";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<std::vector<X509Ptr>> ReadChain(const fs::path& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return text.take_error();
  BioPtr bio = MemoryBio(*text);
  std::vector<X509Ptr> chain;
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr))
    chain.emplace_back(x);
  // Reading stops at the end of the text ("no start line"); anything else is a broken block.
  unsigned long e = ERR_peek_last_error();
  if (e && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
    return Error(path.string() + ": malformed certificate: " + OpensslReason());
  ERR_clear_error();
  if (chain.empty()) return Error(path.string() + ": no PEM certificate in it");
  return chain;
}

// As PostgreSQL treats its key: no access for others, and the group may only read it, so that
// a key can be shared through a group such as ssl-cert.
Error CheckKeyMode(const fs::path& path, mode_t mode) {
  if ((mode & (S_IRWXO | S_IWGRP | S_IXGRP)) == 0) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  const char* how = (mode & S_IROTH)   ? "readable by others"
                    : (mode & S_IWOTH) ? "writable by others"
                    : (mode & S_IWGRP) ? "writable by its group"
                                       : "accessible by others";
  return Error(path.string() + ": the private key is " + how + " (mode " + octal +
               "); run: chmod 600 " + ShellWord(path.string()) +
               " (or chmod 640, to share it with a group such as ssl-cert)");
}

Result<PkeyPtr> ReadKey(const fs::path& path) {
  mode_t mode = 0;
  Result<std::string> text = ReadFile(path, &mode);
  if (!text) return text.take_error();
  // "BEGIN PRIVATE KEY", "BEGIN EC PRIVATE KEY", "BEGIN RSA PRIVATE KEY", ...
  const bool pem = text->find("PRIVATE KEY-----") != std::string::npos;
  if (Error e = pem ? CheckKeyMode(path, mode) : Error()) {
    OPENSSL_cleanse(text->data(), text->size());
    return e;
  }
  BioPtr bio = MemoryBio(*text);
  ERR_clear_error();
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  const bool encrypted = text->find("ENCRYPTED") != std::string::npos;
  OPENSSL_cleanse(text->data(), text->size());
  if (key) return key;
  const std::string reason = OpensslReason();
  if (encrypted)
    return Error(path.string() + ": the private key is encrypted; give it without a passphrase");
  if (!pem || reason == "no start line") return Error(path.string() + ": no PEM private key in it");
  return Error(path.string() + ": malformed private key: " + reason);
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> LoadTlsContext(
    const fs::path& cert, const fs::path& key, std::chrono::system_clock::time_point now) {
  Result<std::vector<X509Ptr>> chain = ReadChain(cert);
  if (!chain) return chain.take_error();
  Result<PkeyPtr> pkey = ReadKey(key);
  if (!pkey) return pkey.take_error();

  X509* leaf = chain->front().get();
  time_t t = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notAfter(leaf), &t) < 0) {
    return Error(cert.string() + ": the certificate expired on " +
                 AsnTimeText(X509_get0_notAfter(leaf)));
  }
  if (X509_cmp_time(X509_get0_notBefore(leaf), &t) > 0) {
    return Error(cert.string() + ": the certificate is not valid before " +
                 AsnTimeText(X509_get0_notBefore(leaf)));
  }

  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    namespace ssl = boost::asio::ssl;
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Error(std::string("TLS: ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return Error("TLS: cannot require TLS 1.2: " + OpensslReason());
  if (SSL_CTX_use_certificate(native, leaf) != 1)
    return Error(cert.string() + ": unusable certificate: " + OpensslReason());
  for (size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, (*chain)[i].get()) != 1)
      return Error(cert.string() + ": unusable chain certificate: " + OpensslReason());
  }
  if (SSL_CTX_use_PrivateKey(native, pkey->get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error(key.string() + ": the private key does not match the certificate in " +
                 cert.string());
  }
  return ctx;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Error CheckListenPolicy(const ListenPlan& plan) {
  const bool cert = !plan.tls_cert.empty(), key = !plan.tls_key.empty();
  if (cert && !key) return Error("--tls-cert needs --tls-key, the certificate's private key");
  if (key && !cert) return Error("--tls-key needs --tls-cert, the certificate it belongs to");
  if (cert && plan.insecure_http) {
    return Error(
        "--insecure-http is for a TLS proxy in front; it cannot go with --tls-cert/--tls-key");
  }
  if (cert || plan.insecure_http || IsLoopbackHost(plan.host)) return {};
  return Error("refusing plain HTTP on " + plan.host +
               ": without TLS the service listens only on loopback (127.0.0.1, ::1, "
               "localhost). Serve HTTPS with --tls-cert FILE --tls-key FILE, or give "
               "--insecure-http when a TLS proxy in front (nginx, Caddy) terminates TLS");
}

}  // namespace tamrix::service

namespace tamrix::service {

std::optional<std::chrono::system_clock::time_point> CertificateNotAfter(
    boost::asio::ssl::context& context) {
  const X509* leaf = SSL_CTX_get0_certificate(context.native_handle());
  if (!leaf) return std::nullopt;
  std::tm tm{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace tamrix::service
