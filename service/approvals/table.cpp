#include "service/approvals/table.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "internal/crypto/base64url.hpp"
#include "internal/crypto/sealedbox.hpp"
#include "internal/varset.hpp"
#include "service/net/address.hpp"

namespace tamrix::service {

namespace {

constexpr size_t kTokenBytes = 16;  // ids, secrets and form tokens: 128 random bits each

std::string Hex(const unsigned char* bytes, size_t size) {
  std::string hex(2 * size + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

std::string RandomHex(size_t bytes) {
  std::array<unsigned char, 32> buf{};
  randombytes_buf(buf.data(), bytes);
  return Hex(buf.data(), bytes);
}

}  // namespace

std::string NewLinkToken() {
  char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  return crypto::Base64UrlEncode(std::string_view(raw, sizeof raw));
}

std::string LinkHash(std::string_view token) {
  std::string hash(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(hash.data()),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return hash;
}

Table::Table(Clock clock, TableLimits limits) : clock_(std::move(clock)), limits_(limits) {}

Table::~Table() {
  for (auto& [id, r] : requests_) WipeString(r->ciphertext_base64);
}

Table::Opened Table::Open(NewRequest request) {
  Expire();
  if (open_ >= limits_.max_open) return {nullptr, OpenRefusal::kFull, {}};
  if (OpenFrom(request.remote) >= limits_.max_open_per_client)
    return {nullptr, OpenRefusal::kClientFull, {}};
  const std::string network = net::NetworkKey(request.remote);
  if (auto it = per_network_.find(network);
      it != per_network_.end() && it->second >= limits_.max_open_per_network)
    return {nullptr, OpenRefusal::kNetworkFull, {}};

  auto r = std::make_unique<OpenRequest>();
  // The id, the link and the form token from one draw: each draw is a call into the kernel.
  std::array<unsigned char, 3 * kTokenBytes> fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  r->id = Hex(fresh.data(), kTokenBytes);
  while (requests_.count(r->id)) r->id = RandomHex(kTokenBytes);
  std::string link = crypto::Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(fresh.data() + kTokenBytes), kTokenBytes));
  r->link_hash = LinkHash(link);
  while (by_link_.count(r->link_hash)) {
    link = NewLinkToken();
    r->link_hash = LinkHash(link);
  }
  r->csrf = Hex(fresh.data() + 2 * kTokenBytes, kTokenBytes);
  sodium_memzero(fresh.data(), fresh.size());
  r->public_key = request.public_key;
  r->bundles = std::move(request.bundles);
  r->bundle = request.bundle;
  r->names = std::move(request.names);
  r->format = std::move(request.format);
  r->remote = std::move(request.remote);
  r->user_agent = std::move(request.user_agent);
  const Now now = clock_();
  r->expires = now.steady + limits_.lifetime;
  r->expires_wall = now.wall + limits_.lifetime;
  r->last_call = now.steady;

  OpenRequest* raw = r.get();
  by_expiry_.emplace(r->expires, r->id);
  ++open_;
  ++per_client_[r->remote];
  ++per_network_[network];
  by_link_.emplace(r->link_hash, r->id);
  requests_.emplace(r->id, std::move(r));
  return {raw, OpenRefusal::kNone, std::move(link)};
}

OpenRequest* Table::Find(std::string_view id) {
  auto it = requests_.find(id);
  if (it == requests_.end() || clock_().steady >= it->second->expires) return nullptr;
  return it->second.get();
}

OpenRequest* Table::FindByLink(std::string_view link_hash) {
  auto it = by_link_.find(link_hash);
  if (it == by_link_.end()) return nullptr;
  OpenRequest* r = Find(it->second);
  // The map found it by the hash; the comparison that decides takes the same time whatever
  // the bytes.
  if (!r || r->link_hash.size() != link_hash.size() ||
      sodium_memcmp(r->link_hash.data(), link_hash.data(), link_hash.size()) != 0)
    return nullptr;
  return r;
}

Result<std::string> SealRequest(const OpenRequest& r) {
  std::vector<crypto::Member> members;
  members.reserve(r.names.size());
  for (std::string_view name : r.names) members.emplace_back(name, r.bundle->values.at(name));
  return crypto::SealVariableSet(members, r.public_key);
}

bool Table::Approve(OpenRequest& r) {
  Result<std::string> box = SealRequest(r);
  if (!box) return false;
  Approved(r, std::move(*box));
  return true;
}

void Table::Approved(OpenRequest& r, std::string box) {
  WipeString(r.ciphertext_base64);
  r.ciphertext_base64 = std::move(box);
  r.state = RequestState::kApproved;
}

OpenRequest* Table::Adopt(OpenRequest request) {
  if (requests_.count(request.id) || by_link_.count(request.link_hash)) return nullptr;
  auto r = std::make_unique<OpenRequest>(std::move(request));
  OpenRequest* raw = r.get();
  by_expiry_.emplace(r->expires, r->id);
  if (r->deliveries == 0) {
    ++open_;
    ++per_client_[r->remote];
    ++per_network_[net::NetworkKey(r->remote)];
  } else {
    delivered_.push_back(r->id);
    ++delivered_count_;
  }
  by_link_.emplace(r->link_hash, r->id);
  requests_.emplace(r->id, std::move(r));
  return raw;
}

void Table::Deny(OpenRequest& r) { r.state = RequestState::kDenied; }

Delivery Table::Deliver(OpenRequest& r, std::string_view to) {
  if (++r.deliveries == 1) {
    Release(r);
    r.first_delivered_to = std::string(to);
    const auto grace_end = std::min(r.expires, clock_().steady + limits_.delivery_grace);
    by_expiry_.erase({r.expires, r.id});
    r.expires = grace_end;
    by_expiry_.emplace(r.expires, r.id);
    delivered_.push_back(r.id);
    ++delivered_count_;
    // `r` is the newest, so it is never the one that goes.
    while (delivered_count_ > limits_.max_open && !delivered_.empty()) {
      const std::string oldest = std::move(delivered_.front());
      delivered_.pop_front();
      if (Delivered(oldest)) Remove(oldest);
    }
  }
  return Delivery{r.ciphertext_base64, r.deliveries, r.first_delivered_to};
}

void Table::End(OpenRequest& r) { Remove(r.id); }

std::vector<OpenRequest> Table::Expire() {
  std::vector<OpenRequest> expired;
  const auto now = clock_().steady;
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    const std::string id(by_expiry_.begin()->second);
    auto it = requests_.find(id);
    if (it == requests_.end()) {  // cannot happen: Remove keeps both in step
      by_expiry_.erase(by_expiry_.begin());
      continue;
    }
    WipeString(it->second->ciphertext_base64);
    if (it->second->deliveries > 0) {  // its grace period is over, not its lifetime
      Remove(id);
      continue;
    }
    OpenRequest r = *it->second;  // what it was, for the caller; Remove drops the original
    Remove(id);
    expired.push_back(std::move(r));
  }
  return expired;
}

size_t Table::OpenFrom(const std::string& remote) const {
  auto it = per_client_.find(remote);
  return it == per_client_.end() ? 0 : it->second;
}

size_t Table::OpenFromNetwork(const std::string& remote) const {
  auto it = per_network_.find(net::NetworkKey(remote));
  return it == per_network_.end() ? 0 : it->second;
}

void Table::Release(const OpenRequest& r) {
  --open_;
  auto client = per_client_.find(r.remote);
  if (client != per_client_.end() && --client->second == 0) per_client_.erase(client);
  auto network = per_network_.find(net::NetworkKey(r.remote));
  if (network != per_network_.end() && --network->second == 0) per_network_.erase(network);
}

bool Table::Delivered(const std::string& id) const {
  auto it = requests_.find(id);
  return it != requests_.end() && it->second->deliveries > 0;
}

void Table::Remove(const std::string& id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  OpenRequest& r = *it->second;
  WipeString(r.ciphertext_base64);
  by_expiry_.erase({r.expires, id});
  by_link_.erase(r.link_hash);
  if (r.deliveries == 0)
    Release(r);  // a delivered one gave its places back already
  else
    --delivered_count_;
  requests_.erase(it);
  // Grace periods end in the order they began, mostly: drop the ids of those gone in front.
  while (!delivered_.empty() && !Delivered(delivered_.front())) delivered_.pop_front();
}

bool SealablePublicKey(const std::array<unsigned char, 32>& key) {
  // The u-coordinates, little-endian, whose multiples by a clamped scalar (a multiple of 8) are
  // zero: 0, 1, the two points of order 8, p - 1, and p and p + 1 (0 and 1 not reduced).
  static constexpr unsigned char kSmallOrder[7][32] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
       0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
       0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
       0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
       0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  // Every byte against every point, the differences ORed: no branch and no index depends on
  // the key.
  unsigned char differs[7] = {};
  for (size_t j = 0; j < 32; ++j) {
    const unsigned char byte = j == 31 ? static_cast<unsigned char>(key[j] & 0x7f) : key[j];
    for (size_t i = 0; i < 7; ++i)
      differs[i] |= static_cast<unsigned char>(byte ^ kSmallOrder[i][j]);
  }
  unsigned int matched = 0;  // bit 8 is set by (differs - 1) only where differs is 0
  for (size_t i = 0; i < 7; ++i) matched |= static_cast<unsigned int>(differs[i]) - 1u;
  return ((matched >> 8) & 1u) == 0;
}

std::string KeyFingerprint(const unsigned char* public_key, size_t size) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, public_key, size);
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, hash, 8);
  std::string out;
  for (size_t i = 0; i < 16; i += 4) {
    if (i) out += ' ';
    out.append(hex + i, 4);
  }
  return out;
}

}  // namespace tamrix::service
