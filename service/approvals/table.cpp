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

Table::~Table() = default;  // each box is wiped by its Sealed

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

  ++open_;
  ++per_client_[r->remote];
  ++per_network_[network];
  return {Insert(std::move(r)), OpenRefusal::kNone, std::move(link)};
}

OpenRequest* Table::Find(std::string_view id) {
  auto it = requests_.find(id);
  if (it == requests_.end() || clock_().steady >= (*it)->expires) return nullptr;
  return it->get();
}

OpenRequest* Table::FindByLink(std::string_view link_hash) {
  auto it = by_link_.find(link_hash);
  if (it == by_link_.end() || clock_().steady >= (*it)->expires) return nullptr;
  OpenRequest* r = *it;
  // The map found it by the hash; the comparison that decides takes the same time whatever
  // the bytes.
  if (r->link_hash.size() != link_hash.size() ||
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
  if (r.sealed) {  // sealed again (read back from the store): the copies handed out stay
    WipeString(r.sealed->box);
    r.sealed->box = std::move(box);
  } else {
    r.sealed = std::make_unique<Sealed>(std::move(box));
  }
  r.state = RequestState::kApproved;
}

OpenRequest* Table::Adopt(OpenRequest request) {
  if (requests_.count(request.id) || by_link_.count(request.link_hash)) return nullptr;
  auto r = std::make_unique<OpenRequest>(std::move(request));
  if (r->deliveries() == 0) {
    ++open_;
    ++per_client_[r->remote];
    ++per_network_[net::NetworkKey(r->remote)];
  } else {
    delivered_.push_back(r->id);
    ++delivered_count_;
  }
  return Insert(std::move(r));
}

OpenRequest* Table::Insert(std::unique_ptr<OpenRequest> r) {
  OpenRequest* raw = r.get();
  raw->expiry_slot = by_expiry_.size();
  by_expiry_.push_back(raw);
  Reschedule(*raw);
  by_link_.insert(raw);
  requests_.insert(std::move(r));
  return raw;
}

void Table::Deny(OpenRequest& r) { r.state = RequestState::kDenied; }

Delivery Table::Deliver(OpenRequest& r, std::string_view to) {
  if (!r.sealed) r.sealed = std::make_unique<Sealed>();  // not approved: an empty box
  Sealed& sealed = *r.sealed;
  if (++sealed.deliveries == 1) {
    Release(r);
    sealed.first_delivered_to = std::string(to);
    const auto grace_end = std::min(r.expires, clock_().steady + limits_.delivery_grace);
    r.expires = grace_end;
    Reschedule(r);
    delivered_.push_back(r.id);
    ++delivered_count_;
    // `r` is the newest, so it is never the one that goes.
    while (delivered_count_ > limits_.max_open && !delivered_.empty()) {
      const std::string oldest = std::move(delivered_.front());
      delivered_.pop_front();
      if (Delivered(oldest)) Remove(oldest);
    }
  }
  return Delivery{sealed.box, sealed.deliveries, sealed.first_delivered_to};
}

void Table::End(OpenRequest& r) { Remove(r.id); }

std::vector<OpenRequest> Table::Expire() {
  std::vector<OpenRequest> expired;
  const auto now = clock_().steady;
  while (!by_expiry_.empty() && by_expiry_.front()->expires <= now) {
    std::unique_ptr<OpenRequest> r = Remove(requests_.find(by_expiry_.front()->id));
    // Delivered ones are at the end of their grace period, not of their lifetime, and go
    // without a word; an approval never collected takes its box with it.
    if (r->deliveries() > 0) continue;
    r->sealed.reset();
    expired.push_back(std::move(*r));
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
  return it != requests_.end() && (*it)->deliveries() > 0;
}

void Table::Remove(std::string_view id) {
  auto it = requests_.find(id);
  if (it != requests_.end()) Remove(it);
}

std::unique_ptr<OpenRequest> Table::Remove(Requests::iterator it) {
  std::unique_ptr<OpenRequest> r = std::move(requests_.extract(it).value());
  // The last of the order takes its place, and moves up or down from there.
  OpenRequest* last = by_expiry_.back();
  by_expiry_.pop_back();
  if (last != r.get()) {
    last->expiry_slot = r->expiry_slot;
    by_expiry_[last->expiry_slot] = last;
    Reschedule(*last);
  }
  by_link_.erase(by_link_.find(r->link_hash));
  if (r->deliveries() == 0)
    Release(*r);  // a delivered one gave its places back already
  else
    --delivered_count_;
  // Grace periods end in the order they began, mostly: drop the ids of those gone in front.
  while (!delivered_.empty() && !Delivered(delivered_.front())) delivered_.pop_front();
  return r;
}

void Table::Reschedule(OpenRequest& r) {
  // A binary heap by expiry: each step swaps r with its parent, or its earlier child, until
  // neither is out of order; a heap of n is log2(n) steps deep.
  auto place = [this](OpenRequest* q, size_t slot) {
    q->expiry_slot = slot;
    by_expiry_[slot] = q;
  };
  size_t i = r.expiry_slot;
  while (i > 0 && r.expires < by_expiry_[(i - 1) / 2]->expires) {
    place(by_expiry_[(i - 1) / 2], i);
    i = (i - 1) / 2;
  }
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= by_expiry_.size()) break;
    if (child + 1 < by_expiry_.size() &&
        by_expiry_[child + 1]->expires < by_expiry_[child]->expires)
      ++child;
    if (!(by_expiry_[child]->expires < r.expires)) break;
    place(by_expiry_[child], i);
    i = child;
  }
  place(&r, i);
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
