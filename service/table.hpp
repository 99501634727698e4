#pragma once
// The open requests: opened by a create call, decided on the approval page, delivered once to
// a wait call, or expired. Time comes from the clock it is given; no sockets, no threads
// (everything runs on the server's loop thread).

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/bundle.hpp"
#include "service/clock.hpp"

namespace tamrix::service {

/// Where a request stands.
enum class RequestState { kPending, kApproved, kDenied };

/// What a create call asks for, checked already.
struct NewRequest {
  std::array<unsigned char, 32> public_key{};
  const Bundle* bundle = nullptr;
  std::vector<std::string> names;
  std::string format;
  std::string remote;  ///< the client's address
};

/// One open request.
struct OpenRequest {
  std::string id;
  std::string secret;  ///< in the approval link, besides the id
  std::string csrf;    ///< the approval form's token
  std::array<unsigned char, 32> public_key{};
  const Bundle* bundle = nullptr;
  std::vector<std::string> names;
  std::string format;
  std::string remote;
  std::chrono::steady_clock::time_point expires;
  std::chrono::system_clock::time_point expires_wall;
  RequestState state = RequestState::kPending;
  std::string ciphertext_base64;  ///< once approved; wiped when the request ends
  /// Passkey challenges (raw bytes) of this request's page views, each spent by its first use.
  std::vector<std::string> challenges;
};

/// The bounds of the table.
struct TableLimits {
  std::chrono::seconds lifetime{300};
  size_t max_open = 1000;           ///< in all
  size_t max_open_per_client = 20;  ///< of one client address
};

/// Why Open refused.
enum class OpenRefusal { kNone, kFull, kClientFull };

/// The open requests.
class Table {
 public:
  Table(Clock clock, TableLimits limits);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  struct Opened {
    OpenRequest* request = nullptr;  ///< null when refused
    OpenRefusal refusal = OpenRefusal::kNone;
  };
  /// Opens a request with a fresh id, secret and form token, unless a bound is reached.
  /// Expired requests are taken out first, so they never hold a place.
  Opened Open(NewRequest request);

  /// The request with this id; null when unknown or past its lifetime.
  OpenRequest* Find(std::string_view id);

  /// Seals the request's variables to its key. False when libsodium refused (nothing changes).
  [[nodiscard]] bool Approve(OpenRequest& request);
  /// Marks the request denied.
  void Deny(OpenRequest& request);
  /// Ends an approved request and hands over its sealed box: it is delivered once.
  std::string Deliver(OpenRequest& request);
  /// Ends a request (its denial was reported); `request` is gone afterwards.
  void End(OpenRequest& request);

  /// Takes out every request past its lifetime and returns them, ended.
  std::vector<OpenRequest> Expire();

  /// The clock's reading.
  Now now() const { return clock_(); }
  /// Open requests in all / of one client address (expired ones not yet taken out included).
  size_t size() const { return requests_.size(); }
  size_t OpenFrom(const std::string& remote) const;

 private:
  void Remove(const std::string& id);

  Clock clock_;
  TableLimits limits_;
  std::unordered_map<std::string, std::unique_ptr<OpenRequest>> requests_;
  std::set<std::pair<std::chrono::steady_clock::time_point, std::string>> by_expiry_;
  std::unordered_map<std::string, size_t> per_client_;
};

/// A short fingerprint of a public key: the first 8 bytes of its SHA-256 in groups of four hex
/// digits.
std::string KeyFingerprint(const unsigned char* public_key, size_t size);

}  // namespace tamrix::service
