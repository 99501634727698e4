#include "service/net/address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tamrix::service::net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + string.
Error CidrError(std::string_view text, std::string_view what) {
  std::string m = "\"";
  m.append(text).append("\" ").append(what);
  return Error(std::move(m));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An X-Forwarded-For entry may carry a port ("192.0.2.7:4711", "[2001:db8::1]:4711").
std::optional<Address> ParseForwarded(std::string_view entry) {
  entry = Trim(entry);
  if (auto a = ParseAddress(entry)) return a;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    auto a = ParseAddress(entry.substr(1, close - 1));
    if (a && a->v4) return std::nullopt;
    return a;
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    auto a = ParseAddress(entry.substr(0, colon));
    if (a && a->v4) return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  a.v4 = std::memcmp(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
  return a;
}

std::string FormatAddress(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.v4) {
    inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

namespace {

Address Masked(Address a, int bits) {
  const int total = a.v4 ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    const int keep = total - i * 8;
    if (keep >= 8) continue;
    a.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return a;
}

}  // namespace

bool Cidr::Contains(const Address& address) const {
  return address.v4 == base.v4 && Masked(address, bits) == base;
}

Result<Cidr> ParseCidr(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  const size_t slash = trimmed.find('/');
  const auto address = ParseAddress(trimmed.substr(0, slash));
  if (!address) return CidrError(text, "is no IP address or network");
  const int max = address->v4 ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    const std::string_view digits = trimmed.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) {
      return CidrError(text, "has no valid prefix length");
    }
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return CidrError(text, "has no valid prefix length");
      bits = bits * 10 + (c - '0');
    }
    if (bits > max) {
      return CidrError(text, "has a prefix length over " + std::to_string(max));
    }
  }
  return Cidr{Masked(*address, bits), bits};
}

std::string NetworkKey(std::string_view address) {
  const auto a = ParseAddress(address);
  if (!a) return std::string(address);
  const int bits = a->v4 ? 24 : 64;
  return FormatAddress(Masked(*a, bits)) + "/" + std::to_string(bits);
}

std::string AddressKey(std::string_view address) {
  const auto a = ParseAddress(address);
  if (!a) return std::string(address);
  if (a->v4) return FormatAddress(*a);
  return NetworkKey(address);
}

bool AnyContains(const std::vector<Cidr>& networks, std::string_view address) {
  if (networks.empty()) return false;
  const auto a = ParseAddress(address);
  if (!a) return false;
  for (const Cidr& n : networks)
    if (n.Contains(*a)) return true;
  return false;
}

std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                          const std::vector<Cidr>& trusted) {
  if (!AnyContains(trusted, peer)) return std::string(peer);
  std::vector<std::string_view> hops;
  for (std::string_view value : forwarded_for) {
    while (true) {
      const size_t comma = value.find(',');
      hops.push_back(Trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  std::string client(peer);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto a = ParseForwarded(*it);
    if (!a) break;
    client = FormatAddress(*a);
    bool hop_trusted = false;
    for (const Cidr& n : trusted) hop_trusted = hop_trusted || n.Contains(*a);
    if (!hop_trusted) break;
  }
  return client;
}

}  // namespace tamrix::service::net
