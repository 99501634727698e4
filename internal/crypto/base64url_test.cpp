/*
 * Checks that base64url encoding and decoding match the published vectors and each other, and that
 * every input length from 0 to 39 survives a round trip. It also checks that the decoder refuses
 * padding, loose bits, the standard alphabet, whitespace, NUL and bytes from 0x80 up, each time
 * with the single message "not base64url".
 */
#include "internal/crypto/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamrix::crypto {
namespace {

TEST(Base64Url, EncodesAndDecodesTheKnownVectors) {
  // RFC 4648's vectors with the padding dropped, and the two characters the URL alphabet
  // changes.
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xff", "____"},
      {"\xfb\xef\xbe", "----"},
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text) << c.text;
    Result<std::string> back = Base64UrlDecode(c.text);
    // ASSERT ends the test here, so *back is never dereferenced on a failed result.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    Result<std::string> back = Base64UrlDecode(Base64UrlEncode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
    // Appended after the check, so the lengths tried run from 0 to 39 and cover every remainder
    // modulo 3.
    bytes += static_cast<char>(0xf0 + n);
  }
}

TEST(Base64Url, RefusesWhatIsNotCanonicalUnpaddedBase64Url) {
  const struct {
    const char* why;
    std::string_view text;
  } cases[] = {
      {"one character is no byte", "A"},
      {"loose bits after the last byte", "AB"},
      {"loose bits after two bytes", "Zm9"},
      {"padding", "Zg=="},
      {"padding after a whole group's worth", "-_8="},
      {"the standard alphabet's plus", "ab+c"},
      {"the standard alphabet's slash", "ab/c"},
      {"a space inside", "a b"},
      {"a line end", "ab\n"},
      {"a NUL inside", std::string_view("Zm\0v", 4)},
      // Bytes from 0x80 up, which libsodium alone would read as digits, among them UTF-8.
      {"a byte from 0x80 up", "3\xbfMj"},
      {"a trailing 0x80", "AB\x80"},
      {"a UTF-8 letter",
       "\xc3\xa9"
       "AA"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Base64UrlDecode(c.text);
    // Asserted first, so error() is only read from a result that failed.
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error().message(), "not base64url") << c.why;
  }
}

}  // namespace
}  // namespace tamrix::crypto
