#pragma once
// Client addresses as the limits, the pages and the audit see them: parsed and compared as
// bytes, grouped into the networks that share a limit, and read from X-Forwarded-For when the
// peer is a proxy the service was told to trust.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"

namespace tamrix::service::net {

/// An IPv4 or IPv6 address. IPv4 (and IPv4-mapped IPv6) is kept as ::ffff:a.b.c.d.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  bool operator==(const Address&) const = default;
};

/// "192.0.2.7", "::1", "::ffff:192.0.2.7" (read as IPv4); nullopt for anything else.
std::optional<Address> ParseAddress(std::string_view text);
/// The address as text, IPv4 dotted, IPv6 in its shortest form.
std::string FormatAddress(const Address& address);

/// A network: an address and a prefix length (0-32 for IPv4, 0-128 for IPv6).
struct Cidr {
  Address base;  ///< host bits cleared
  int bits = 0;
  /// True when `address` is of the same family and inside the network.
  bool Contains(const Address& address) const;
};

/// "10.0.0.0/8", "fd00::/8", or a bare address (a network of one). Host bits are cleared.
Result<Cidr> ParseCidr(std::string_view text);

/// The network whose addresses share a limit: the /24 of an IPv4 address, the /64 of an IPv6
/// one, as text ("192.0.2.0/24", "2001:db8::/64"). Text that is no address is its own key.
std::string NetworkKey(std::string_view address);

/// The address that counts as one client for a limit: an IPv4 address as it is, the /64 of an
/// IPv6 one (a host gets a /64 of its own, so any of its addresses is the same client). Text
/// that is no address is its own key.
std::string AddressKey(std::string_view address);

/// Whether `address` (text) is inside any of `networks`.
bool AnyContains(const std::vector<Cidr>& networks, std::string_view address);

/// The client behind a connection from `peer`. From a trusted peer it is the rightmost address
/// of the X-Forwarded-For values (in the order the headers came) that is not trusted itself;
/// where that walk meets an entry that is no address, the nearest trusted hop to its right
/// stands for the client. From any other peer the headers are ignored.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                          const std::vector<Cidr>& trusted);

}  // namespace tamrix::service::net
