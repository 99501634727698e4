#include "service/net/address.hpp"

#include <gtest/gtest.h>

namespace tamrix::service::net {
namespace {

std::vector<Cidr> Networks(std::initializer_list<std::string_view> texts) {
  std::vector<Cidr> out;
  for (auto t : texts) out.push_back(ParseCidr(t).value());
  return out;
}

TEST(NetAddr, AddressesParseAndPrintInTheirShortestForm) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:0db8:0000::1", "2001:db8::1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    const auto a = ParseAddress(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(FormatAddress(*a), c.out) << c.in;
  }
  for (std::string_view bad :
       {"", "localhost", "1.2.3", "1.2.3.4 ", "[::1]", "::1%lo", "1.2.3.4/8"})
    EXPECT_FALSE(ParseAddress(bad)) << bad;
}

TEST(NetAddr, NetworksShareALimitPerSlash24AndSlash64) {
  EXPECT_EQ(NetworkKey("192.0.2.7"), "192.0.2.0/24");
  EXPECT_EQ(NetworkKey("::ffff:192.0.2.250"), "192.0.2.0/24");
  EXPECT_EQ(NetworkKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_NE(NetworkKey("127.0.1.1"), NetworkKey("127.0.2.1"));
  EXPECT_EQ(NetworkKey("not an address"), "not an address");
  // One client for a per-address limit: an IPv4 address, an IPv6 host's /64.
  EXPECT_EQ(AddressKey("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(AddressKey("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(AddressKey("2001:db8:1:2:aaaa::1"), AddressKey("2001:db8:1:2:bbbb::9"));
  EXPECT_NE(AddressKey("2001:db8:1:2::1"), AddressKey("2001:db8:1:3::1"));
}

TEST(NetAddr, CidrsContainTheirOwnFamilyOnly) {
  const auto n = ParseCidr("10.1.2.3/8").value();
  EXPECT_EQ(FormatAddress(n.base), "10.0.0.0");
  EXPECT_TRUE(n.Contains(*ParseAddress("10.200.0.1")));
  EXPECT_FALSE(n.Contains(*ParseAddress("11.0.0.1")));
  EXPECT_FALSE(ParseCidr("::/0").value().Contains(*ParseAddress("10.0.0.1")));
  EXPECT_TRUE(ParseCidr("0.0.0.0/0").value().Contains(*ParseAddress("203.0.113.9")));
  EXPECT_TRUE(ParseCidr("fd00::/8").value().Contains(*ParseAddress("fd12::1")));
  EXPECT_TRUE(ParseCidr("127.0.0.1").value().Contains(*ParseAddress("127.0.0.1")));
  EXPECT_FALSE(ParseCidr("127.0.0.1").value().Contains(*ParseAddress("127.0.0.2")));
  for (std::string_view bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "nope/8", ""})
    EXPECT_FALSE(ParseCidr(bad)) << bad;
}

TEST(NetAddr, TheClientIsTheRightmostUntrustedForwardedAddress) {
  const auto trusted = Networks({"127.0.0.1", "10.0.0.0/8"});
  const struct {
    std::string_view peer;
    std::vector<std::string_view> xff;
    std::string_view client;
  } cases[] = {
      // Anyone but a trusted proxy: the header is the caller's own word, ignored.
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      // The proxy appended the address it saw; what the client wrote before it is ignored.
      {"127.0.0.1", {"1.1.1.1, 198.51.100.1"}, "198.51.100.1"},
      // Several trusted hops, over several headers.
      {"127.0.0.1", {"198.51.100.1, 10.0.0.2", "10.0.0.3"}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"127.0.0.1", {"[2001:db8::7]:443"}, "2001:db8::7"},
      // A trusted peer that forwarded nothing is the client itself.
      {"127.0.0.1", {}, "127.0.0.1"},
      // A garbled entry stops the walk at the nearest trusted hop.
      {"127.0.0.1", {"198.51.100.1, garbage"}, "127.0.0.1"},
      {"127.0.0.1", {"garbage, 10.0.0.2"}, "10.0.0.2"},
      // Every hop trusted: the leftmost.
      {"127.0.0.1", {"10.0.0.9, 10.0.0.2"}, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress(c.peer, c.xff, trusted), c.client)
        << c.peer << " " << (c.xff.empty() ? "" : c.xff[0]);
  }
  EXPECT_EQ(ClientAddress("127.0.0.1", {"198.51.100.1"}, {}), "127.0.0.1");
}

}  // namespace
}  // namespace tamrix::service::net
