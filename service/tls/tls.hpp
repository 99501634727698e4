#pragma once
// TLS for the service: the server context from PEM files, and the rule that plain HTTP stays on
// loopback.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tamrix::service {

/// A TLS 1.2+ server context with the certificate chain in `cert` (PEM: the server's
/// certificate first, then any intermediates) and the unencrypted private key in `key`.
/// Errors name the file: unreadable, no certificate or key in it, a key that others may use
/// (its group may read it), a key that does not match, a certificate outside its validity at
/// `now`.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadTlsContext(
    const std::filesystem::path& cert, const std::filesystem::path& key,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The end of the validity of the certificate `context` serves; nullopt without one.
std::optional<std::chrono::system_clock::time_point> CertificateNotAfter(
    boost::asio::ssl::context& context);

/// True for 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z) and "localhost".
bool IsLoopbackHost(std::string_view host);

/// How the command line asked to listen.
struct ListenPlan {
  std::string host;
  std::filesystem::path tls_cert;  ///< empty: not given
  std::filesystem::path tls_key;   ///< empty: not given
  bool insecure_http = false;      ///< a TLS proxy in front terminates TLS
};

/// Refuses half a certificate pair, --insecure-http together with TLS, and plain HTTP on an
/// address other than loopback unless --insecure-http says a proxy in front does TLS.
Error CheckListenPolicy(const ListenPlan& plan);

}  // namespace tamrix::service
