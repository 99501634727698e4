#pragma once
// The open requests as the approvals layer keeps them: opened, decided, delivered, or expired.
// Only the approvals layer (approvals.hpp) calls the table; it holds the request's fields and
// the limits, the approvals layer the order of things. Time comes from the clock it is given;
// no sockets, no threads (everything runs on the server's loop thread).
//
// Limits: in all, per client address and per network (the /24 of IPv4, the /64 of IPv6), so
// that many addresses of one network cannot fill the table for everyone else. A request holds
// its places until it is first delivered, denied and reported, or expired.
//
// Delivery: the id travels in wait URLs and logs, so whoever learnt it can make a wait call. The
// box is sealed to the terminal's key and opens for no one else, so instead of handing it over
// once (to whoever asks first) the table keeps it for a grace period after the first delivery,
// and the terminal, calling after someone else, still gets its own copy. Delivered requests hold
// no places, so a table keeps at most max_open of them besides the open ones: past that the
// oldest delivered box goes first.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/clock.hpp"
#include "service/bundles/bundle.hpp"

namespace tamrix::service {

/// The names a request asks for, as views of its bundle's own strings (the bundle outlives the
/// request). Every name of the bundle, the usual ask, is kept as one pointer to the bundle's
/// list rather than a view per name; a choice of names keeps a view each.
class NameList {
 public:
  /// Yields each name as a std::string_view.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    Iterator() = default;
    Iterator(const std::string* all, const std::string_view* chosen) : all_(all), chosen_(chosen) {}
    std::string_view operator*() const { return all_ ? std::string_view(*all_) : *chosen_; }
    Iterator& operator++() {
      if (all_)
        ++all_;
      else
        ++chosen_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const std::string* all_ = nullptr;
    const std::string_view* chosen_ = nullptr;
  };

  NameList() = default;
  NameList(std::initializer_list<std::string_view> names) : chosen_(names) {}
  NameList(std::vector<std::string_view> names) : chosen_(std::move(names)) {}  // NOLINT
  /// Every name of `names`, in its order; `names` must outlive the list.
  static NameList AllOf(const std::vector<std::string>& names) {
    NameList list;
    list.all_ = &names;
    return list;
  }
  static NameList AllOf(const std::vector<std::string>&& names) = delete;  ///< would dangle
  template <class It>
  void assign(It first, It last) {
    all_ = nullptr;
    chosen_.assign(first, last);
  }
  void push_back(std::string_view name) {
    if (all_) {
      chosen_.assign(all_->begin(), all_->end());
      all_ = nullptr;
    }
    chosen_.push_back(name);
  }
  Iterator begin() const {
    return all_ ? Iterator(all_->data(), nullptr) : Iterator(nullptr, chosen_.data());
  }
  Iterator end() const {
    return all_ ? Iterator(all_->data() + all_->size(), nullptr)
                : Iterator(nullptr, chosen_.data() + chosen_.size());
  }
  size_t size() const { return all_ ? all_->size() : chosen_.size(); }
  bool empty() const { return size() == 0; }

 private:
  const std::vector<std::string>* all_ = nullptr;
  std::vector<std::string_view> chosen_;
};

/// The names as a JSON array of strings (nlohmann's to_json, found by argument lookup).
template <class Json>
void to_json(Json& j, const NameList& names) {
  j = Json::array();
  for (std::string_view name : names) j.push_back(std::string(name));
}

/// Where a request stands.
enum class RequestState { kPending, kApproved, kDenied };

/// What a create call asks for, checked already.
struct NewRequest {
  std::array<unsigned char, 32> public_key{};
  /// The bundle set `bundle` belongs to, kept alive by the request: a reload replaces the set
  /// for new requests while open ones keep theirs.
  std::shared_ptr<const std::vector<Bundle>> bundles;
  const Bundle* bundle = nullptr;
  /// The names asked for, in order: views of the bundle's own (its set outlives the request),
  /// as every open request holds them.
  NameList names;
  std::string format;      ///< sh, fish or .env: what the terminal will render
  std::string remote;      ///< the client's address
  std::string user_agent;  ///< what the create call said it was, made inert and cut
};

/// One open request.
struct OpenRequest {
  std::string id;
  /// SHA-256 (raw bytes) of the approval link's token: the token itself is never kept.
  std::string link_hash;
  std::string csrf;  ///< the approval form's token
  std::array<unsigned char, 32> public_key{};
  std::shared_ptr<const std::vector<Bundle>> bundles;  ///< keeps `bundle` and `names` alive
  const Bundle* bundle = nullptr;
  NameList names;  ///< views of the bundle's names
  std::string format;
  std::string remote;
  std::string user_agent;  ///< as in NewRequest
  /// When the table drops it: the end of its lifetime, or of the grace period once delivered.
  std::chrono::steady_clock::time_point expires;
  std::chrono::system_clock::time_point expires_wall;  ///< the end of its lifetime, for people
  RequestState state = RequestState::kPending;
  std::string ciphertext_base64;   ///< once approved; wiped when the request ends
  size_t deliveries = 0;           ///< copies of the box handed out
  std::string first_delivered_to;  ///< the address of the first wait call that got it
  /// Passkey challenges (raw bytes) of this request's page views, each spent by its first use;
  /// where challenges are derived from a shared key instead, the ones spent here.
  std::vector<std::string> challenges;
  /// The terminal's presence: when its last call (the create, or a wait) arrived or was
  /// answered, and whether a held wait's connection closed since, with no call after it.
  std::chrono::steady_clock::time_point last_call;
  bool terminal_left = false;
  /// With several instances, when the store's sign of the terminal was last read into the two
  /// above; the epoch while it could not be.
  std::chrono::steady_clock::time_point sign_read;
  /// The interval its terminal was told to sleep between wait calls (a reload may change the
  /// service's for later requests); zero: the service's.
  std::chrono::seconds interval{0};
};

/// The bounds of the table.
struct TableLimits {
  std::chrono::seconds lifetime{300};
  size_t max_open = 10000;            ///< in all
  size_t max_open_per_client = 20;    ///< of one client address
  size_t max_open_per_network = 100;  ///< of one /24 (IPv4) or /64 (IPv6)
  /// How long the box stays for further wait calls after its first delivery (never past the
  /// request's lifetime).
  std::chrono::seconds delivery_grace{30};
};

/// Why Open refused.
enum class OpenRefusal { kNone, kFull, kClientFull, kNetworkFull, kUnavailable };

/// One copy of a sealed box, handed to a wait call.
struct Delivery {
  std::string box;       ///< base64; the caller wipes it once sent
  size_t copy = 0;       ///< 1 for the first delivery
  std::string first_to;  ///< the address the first copy went to
};

/// The open requests as the approvals layer uses them. Table below keeps them in memory, which is
/// all one instance needs; a shared backend for several instances would implement these calls over
/// its database. Every call runs on the server's loop thread.
class RequestTable {
 public:
  virtual ~RequestTable() = default;

  struct Opened {
    OpenRequest* request = nullptr;  ///< null when refused
    OpenRefusal refusal = OpenRefusal::kNone;
    std::string link;  ///< the approval link's token, handed out once and never kept
  };
  /// Opens a request with a fresh id, link token and form token, unless a bound is reached.
  /// Expired requests are taken out first, so they never hold a place.
  virtual Opened Open(NewRequest request) = 0;

  /// The request with this id; null when unknown or past its lifetime.
  virtual OpenRequest* Find(std::string_view id) = 0;
  /// The request whose link token hashes to `link_hash` (LinkHash); null as Find.
  virtual OpenRequest* FindByLink(std::string_view link_hash) = 0;

  /// Seals the request's variables to its key. False when libsodium refused (nothing changes).
  [[nodiscard]] virtual bool Approve(OpenRequest& request) = 0;
  /// Marks the request approved with a box sealed already (by SealRequest, or elsewhere).
  virtual void Approved(OpenRequest& request, std::string box) = 0;
  /// Marks the request denied.
  virtual void Deny(OpenRequest& request) = 0;
  /// Takes in a request read from a store, with its id, link hash and state as they are there;
  /// it holds places under the limits as an opened one does, but is never refused for them.
  /// Null when the table holds that id or link already.
  virtual OpenRequest* Adopt(OpenRequest request) = 0;
  /// A copy of an approved request's sealed box for a wait call from `to`. The first one frees
  /// the request's places under the limits and starts the grace period, after which the box is
  /// wiped and the request is gone.
  virtual Delivery Deliver(OpenRequest& request, std::string_view to) = 0;
  /// Ends a request (its denial was reported); `request` is gone afterwards.
  virtual void End(OpenRequest& request) = 0;

  /// Takes out every request past its lifetime and returns those never delivered, ended; the
  /// delivered ones whose grace period is over go without a word.
  virtual std::vector<OpenRequest> Expire() = 0;

  /// The bounds for requests opened from now on; open ones keep their lifetime.
  virtual void SetLimits(const TableLimits& limits) = 0;

  /// The clock's reading.
  virtual Now now() const = 0;
  /// Requests the table holds: open ones (expired ones not yet taken out included) and
  /// delivered ones in their grace period.
  virtual size_t size() const = 0;
};

/// The open requests of this instance, in memory.
class Table final : public RequestTable {
 public:
  Table(Clock clock, TableLimits limits);
  ~Table() override;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Opened Open(NewRequest request) override;
  OpenRequest* Find(std::string_view id) override;
  OpenRequest* FindByLink(std::string_view link_hash) override;
  [[nodiscard]] bool Approve(OpenRequest& request) override;
  void Approved(OpenRequest& request, std::string box) override;
  void Deny(OpenRequest& request) override;
  OpenRequest* Adopt(OpenRequest request) override;
  Delivery Deliver(OpenRequest& request, std::string_view to) override;
  void End(OpenRequest& request) override;
  std::vector<OpenRequest> Expire() override;
  void SetLimits(const TableLimits& limits) override { limits_ = limits; }
  Now now() const override { return clock_(); }
  size_t size() const override { return requests_.size(); }

  /// Open requests of one client address (expired ones not yet taken out included).
  size_t OpenFrom(const std::string& remote) const;
  /// Open requests of the network `remote` belongs to.
  size_t OpenFromNetwork(const std::string& remote) const;

 private:
  void Remove(const std::string& id);
  /// Gives back the places `r` holds under the limits.
  void Release(const OpenRequest& r);
  /// Whether `id` is a request the table holds that was delivered.
  bool Delivered(const std::string& id) const;

  Clock clock_;
  TableLimits limits_;
  // Both keyed by views of the request's own id, which is never changed and lives on the
  // heap with it: an open request's id is kept once, not three times.
  std::unordered_map<std::string_view, std::unique_ptr<OpenRequest>> requests_;
  /// Views of a request's link hash and id, as above.
  std::unordered_map<std::string_view, std::string_view> by_link_;
  std::set<std::pair<std::chrono::steady_clock::time_point, std::string_view>> by_expiry_;
  size_t open_ = 0;  ///< requests holding places: not yet delivered, reported or taken out
  std::unordered_map<std::string, size_t> per_client_;
  std::unordered_map<std::string, size_t> per_network_;
  std::deque<std::string> delivered_;  ///< ids by first delivery; gone ones are skipped
  size_t delivered_count_ = 0;         ///< delivered requests the table holds
};

/// Whether a request's box can be sealed to `public_key`: false for the X25519 points of small
/// order, where libsodium refuses to seal (they would make the shared key all zeros), true for
/// every other key. Checked against the list of those points, with the top bit ignored as X25519
/// ignores it, in constant time and without any curve arithmetic.
bool SealablePublicKey(const std::array<unsigned char, 32>& public_key);

/// The request's variables sealed to its key, base64; an error when libsodium refused.
Result<std::string> SealRequest(const OpenRequest& request);

/// An approval link's token: 16 random bytes in base64url, 22 characters, unrelated to the id.
std::string NewLinkToken();
/// What a request keeps of its link token: its SHA-256, raw bytes.
std::string LinkHash(std::string_view token);

/// A short fingerprint of a public key: the first 8 bytes of its SHA-256 in groups of four hex
/// digits.
std::string KeyFingerprint(const unsigned char* public_key, size_t size);

}  // namespace tamrix::service
