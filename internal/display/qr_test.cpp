#include "internal/display/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::display {
namespace {

// Expected texts spelled as bytes, so that they do not depend on how this file is encoded.
const std::string kDark = "\x1b[40m  \x1b[0m";
const std::string kLight = "\x1b[47m  \x1b[0m";
const std::string kLockEmoji = "\xF0\x9F\x94\x90";      // U+1F510
const std::string kPhoneEmoji = "\xF0\x9F\x93\xB1";     // U+1F4F1
const std::string kLinkEmoji = "\xF0\x9F\x94\x97";      // U+1F517
const std::string kHourglassEmoji = "\xE2\x8F\xB3";     // U+23F3
const std::string kHeavyHorizontal = "\xE2\x94\x81";    // U+2501
const std::string kVariationSelector = "\xEF\xB8\x8F";  // U+FE0F

/// A module matrix, row by row; true is dark.
using Matrix = std::vector<std::vector<bool>>;

/// The prompt cut into its lines, with the code rows parsed into cells.
struct Parsed {
  std::vector<std::string> lines;  ///< without their line feeds
  bool ends_with_line_feed = false;
  Matrix cells;  ///< the printed rows, quiet zone included; empty if no code
  int side = 0;  ///< N, the symbol's side in modules; 0 if no code
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The cells of one code row, or nothing when the row holds anything but whole cells.
std::optional<std::vector<bool>> ParseCells(const std::string& row) {
  std::vector<bool> cells;
  for (size_t at = 0; at < row.size(); at += kDark.size()) {
    const std::string cell = row.substr(at, kDark.size());
    if (cell == kDark) {
      cells.push_back(true);
    } else if (cell == kLight) {
      cells.push_back(false);
    } else {
      return std::nullopt;
    }
  }
  return cells;
}

// The six lines before the code and the five after it are fixed; whatever lies between must
// be code rows.
Parsed Parse(const std::string& prompt) {
  Parsed p;
  p.lines = SplitLines(prompt);
  p.ends_with_line_feed = !prompt.empty() && prompt.back() == '\n';
  if (p.lines.size() < 11) return p;
  for (size_t i = 6; i + 5 < p.lines.size(); ++i) {
    std::optional<std::vector<bool>> row = ParseCells(p.lines[i]);
    if (!row) {
      ADD_FAILURE() << "line " << i << " is not a row of cells";
      return p;
    }
    p.cells.push_back(*row);
  }
  if (!p.cells.empty()) p.side = static_cast<int>(p.cells.size()) - 2;
  return p;
}

// The symbol without its printed quiet zone; matrix[y][x].
Matrix Modules(const Parsed& p) {
  Matrix m;
  for (int y = 1; y <= p.side; ++y) {
    m.emplace_back(p.cells[y].begin() + 1, p.cells[y].end() - 1);
  }
  return m;
}

int VersionOf(const Parsed& p) { return p.side == 0 ? 0 : (p.side - 17) / 4; }

int VersionFor(const std::string& url) { return VersionOf(Parse(ApprovalPrompt(url))); }

std::string Url(size_t length) {
  std::string url = "https://x.io/";
  if (length < url.size()) return std::string(length, 'x');
  url.resize(length, 'q');
  return url;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

std::string Printable(const std::string& s) {
  return s.size() <= 60 ? s : s.substr(0, 40) + "... (" + std::to_string(s.size()) + " bytes)";
}

TEST(ApprovalPrompt, PrintsTheBannerCodeLinkAndWaitingLinesExactly) {
  const std::string url = "https://approve.example.com/r/Ab3-x_9?code=XYZ";
  const std::string prompt = ApprovalPrompt(url);
  const Parsed p = Parse(prompt);
  ASSERT_GT(p.side, 0);
  const size_t n = static_cast<size_t>(p.side);
  ASSERT_EQ(p.lines.size(), n + 13);
  EXPECT_TRUE(p.ends_with_line_feed);

  EXPECT_EQ(p.lines[0], "");
  EXPECT_EQ(p.lines[1], kLockEmoji + " Environment Variable Request");
  EXPECT_EQ(p.lines[2], Repeat(kHeavyHorizontal, 46));
  EXPECT_EQ(p.lines[3], "");
  EXPECT_EQ(p.lines[4], kPhoneEmoji + " Scan this QR code or open the URL below:");
  EXPECT_EQ(p.lines[5], "");
  EXPECT_EQ(p.lines[n + 8], "");
  EXPECT_EQ(p.lines[n + 9], kLinkEmoji + " " + url);
  EXPECT_EQ(p.lines[n + 10], "");
  EXPECT_EQ(p.lines[n + 11], kHourglassEmoji + " Waiting for approval...");
  EXPECT_EQ(p.lines[n + 12], "");
  EXPECT_TRUE(prompt.ends_with("...\n\n"));

  EXPECT_EQ(prompt.find(kVariationSelector), std::string::npos);
  EXPECT_EQ(prompt.find('\r'), std::string::npos);
}

TEST(ApprovalPrompt, LinkLineShowsTheUrlUnchanged) {
  const std::vector<std::string> urls = {
      "",
      "http://127.0.0.1:8080/approve/1",
      "https://example.com/a b/%41%zz?x=\"'`$(id)`&y=\\",
      "https://example.com/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87/\xE6\x97\xA5",
      "https://example.com/\xFF\xFE-not-utf8",
      std::string("https://example.com/nul\0byte", 28),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(Printable(url));
    const Parsed p = Parse(ApprovalPrompt(url));
    ASSERT_EQ(p.lines.size(), static_cast<size_t>(p.side) + 13);
    EXPECT_EQ(p.lines[p.side + 9], kLinkEmoji + " " + url);
  }
}

TEST(ApprovalPrompt, EmptyUrlGivesAVersionOneCodeAndABareLinkLine) {
  const Parsed p = Parse(ApprovalPrompt(""));
  EXPECT_EQ(p.side, 21);
  ASSERT_EQ(p.lines.size(), 34u);
  EXPECT_EQ(p.lines[30], kLinkEmoji + " ");
}

TEST(ShowApprovalPrompt, WritesTheWholePromptInOneWrite) {
  struct Recorder final : Stream {
    std::vector<std::string> writes;
    void Write(std::string_view data) override { writes.emplace_back(data); }
  } out;
  const std::string url = "https://example.com/approve/42";
  ShowApprovalPrompt(url, out);
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], ApprovalPrompt(url));
}

TEST(QrGeometry, ByteModeUrlsTakeTheSmallestVersionThatHoldsThem) {
  struct Case {
    size_t bytes;
    int version;
  };
  // The level-L byte capacities: each limit still fits, one byte more needs the next version.
  const std::vector<Case> cases = {
      {1, 1},   {17, 1},  {18, 2},  {32, 2},   {33, 3},   {53, 3},   {54, 4},    {60, 4},
      {78, 4},  {79, 5},  {106, 5}, {107, 6},  {134, 6},  {135, 7},  {154, 7},   {155, 8},
      {192, 8}, {193, 9}, {230, 9}, {231, 10}, {271, 10}, {272, 11}, {2953, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string url = Url(c.bytes);
    ASSERT_EQ(url.size(), c.bytes);
    const Parsed p = Parse(ApprovalPrompt(url));
    EXPECT_EQ(VersionOf(p), c.version);
    const int n = 17 + 4 * c.version;
    ASSERT_EQ(p.side, n);
    ASSERT_EQ(p.cells.size(), static_cast<size_t>(n + 2));
    EXPECT_EQ(p.lines.size(), static_cast<size_t>(n + 13));
    for (size_t y = 0; y < p.cells.size(); ++y) {
      ASSERT_EQ(p.cells[y].size(), static_cast<size_t>(n + 2)) << "row " << y;
      EXPECT_FALSE(p.cells[y].front()) << "row " << y;
      EXPECT_FALSE(p.cells[y].back()) << "row " << y;
    }
    for (int x = 0; x < n + 2; ++x) {
      EXPECT_FALSE(p.cells.front()[x]) << "column " << x;
      EXPECT_FALSE(p.cells.back()[x]) << "column " << x;
    }
    // The finder pattern's corner sits right inside the quiet zone.
    EXPECT_TRUE(p.cells[1][1]);
    EXPECT_TRUE(p.cells[1][n]);
    EXPECT_TRUE(p.cells[n][1]);
  }
}

TEST(QrGeometry, DigitAndAlphanumericTextsUseTheirDenserModes) {
  struct Case {
    std::string text;
    int version;
  };
  const std::vector<Case> cases = {
      {std::string(41, '7'), 1},  // numeric capacity of version 1
      {std::string(42, '7'), 2},
      {std::string(7089, '0'), 40},
      {Repeat("HTTPS://EX.COM/$%*+-. :", 2).substr(0, 25), 1},  // alphanumeric, version 1
      {Repeat("HTTPS://EX.COM/$%*+-. :", 2).substr(0, 26), 2},
      {std::string(4296, 'Z'), 40},
      // A NUL byte is in neither set; the whole text must still be encoded, in byte mode.
      {std::string(17, '1') + '\0', 2},
      {std::string(16, 'A') + '\0' + "B", 2},
      // One lower-case letter is enough for byte mode.
      {std::string(24, 'A') + "a", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.text));
    EXPECT_EQ(VersionFor(c.text), c.version);
  }
}

TEST(QrGeometry, DigitAndAlphanumericTextsNeverNeedALargerVersionThanByteMode) {
  for (size_t length : {0, 1, 17, 18, 33, 54, 79, 100, 272, 500, 1000, 2000, 2953}) {
    SCOPED_TRACE(length);
    const int bytes = VersionFor(std::string(length, 'x'));
    EXPECT_LE(VersionFor(std::string(length, '9')), bytes);
    EXPECT_LE(VersionFor(std::string(length, 'X')), bytes);
  }
}

TEST(QrGeometry, TextsBeyondVersionFortyKeepThePromptWithoutACode) {
  const std::vector<std::string> texts = {
      Url(2954),
      std::string(4297, 'Z'),
      std::string(7090, '1'),
      Url(1 << 20),
  };
  for (const std::string& url : texts) {
    SCOPED_TRACE(Printable(url));
    const std::string prompt = ApprovalPrompt(url);
    const std::vector<std::string> lines = SplitLines(prompt);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(prompt.find(kDark), std::string::npos);
    EXPECT_EQ(prompt.find(kLight), std::string::npos);
    EXPECT_EQ(lines[1], kLockEmoji + " Environment Variable Request");
    EXPECT_EQ(lines[4], kPhoneEmoji + " Scan this QR code or open the URL below:");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], kLinkEmoji + " " + url);
    EXPECT_EQ(lines[9], kHourglassEmoji + " Waiting for approval...");
    EXPECT_TRUE(prompt.ends_with("...\n\n"));
  }
}

// The 15 format bits of both copies, most significant first, as the standard places them.
std::pair<int, int> FormatBits(const Matrix& m) {
  const int n = static_cast<int>(m.size());
  auto dark = [&](int x, int y) { return m[y][x] ? 1 : 0; };
  int first = 0;
  int second = 0;
  // Copy 1 around the top-left finder: bits 14..9 along row 8 from the left (skipping the
  // timing column 6), then up column 8 from the bottom.
  const std::vector<std::pair<int, int>> around = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8},
                                                   {5, 8}, {7, 8}, {8, 8}, {8, 7}, {8, 5},
                                                   {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}};
  for (auto [x, y] : around) first = first << 1 | dark(x, y);
  // Copy 2: bits 14..8 down column 8 at the bottom left, bits 7..0 along row 8 at the right.
  for (int y = n - 1; y >= n - 7; --y) second = second << 1 | dark(8, y);
  for (int x = n - 8; x < n; ++x) second = second << 1 | dark(x, 8);
  return {first, second};
}

// The BCH(15,5) remainder of five data bits, generator x^10+x^8+x^5+x^4+x^2+x+1.
int BchRemainder(int data) {
  int r = data << 10;
  for (int bit = 14; bit >= 10; --bit) {
    if (r >> bit & 1) r ^= 0x537 << (bit - 10);
  }
  return r;
}

TEST(QrFormatInformation, SaysLevelLAndMask000) {
  for (const std::string& url : {Url(10), Url(150), Url(1000), Url(2953), std::string("42")}) {
    SCOPED_TRACE(url.size());
    const Matrix m = Modules(Parse(ApprovalPrompt(url)));
    ASSERT_FALSE(m.empty());
    const auto [first, second] = FormatBits(m);
    EXPECT_EQ(first, second);
    const int unmasked = first ^ 0b101010000010010;
    const int data = unmasked >> 10;
    EXPECT_EQ(unmasked & 0x3FF, BchRemainder(data));
    EXPECT_EQ(data >> 3, 0b01) << "error-correction level bits";
    EXPECT_EQ(data & 0b111, 0b000) << "mask pattern bits";
    const int n = static_cast<int>(m.size());
    EXPECT_TRUE(m[n - 8][8]) << "the dark module beside the format bits";
  }
}

// Writes the matrix as a binary PGM with a wide quiet zone, which the decoder needs to find
// the symbol (the prompt's one-module zone is for terminals, not for this image).
void WriteImage(const Matrix& m, const std::filesystem::path& path) {
  constexpr int kScale = 4;
  constexpr int kBorder = 4;
  const int n = static_cast<int>(m.size());
  const int width = (n + 2 * kBorder) * kScale;
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << width << " " << width << "\n255\n";
  for (int py = 0; py < width; ++py) {
    for (int px = 0; px < width; ++px) {
      const int x = px / kScale - kBorder;
      const int y = py / kScale - kBorder;
      const bool dark = x >= 0 && y >= 0 && x < n && y < n && m[y][x];
      f.put(static_cast<char>(dark ? 0 : 255));
    }
  }
}

TEST(QrBlock, IsThePromptsCodeAloneAndEmptyForTooLongTexts) {
  for (const std::string& url : {std::string("https://approve.example.com/enroll/abc"), Url(300)}) {
    SCOPED_TRACE(url);
    const std::string block = QrBlock(url);
    const Parsed p = Parse(ApprovalPrompt(url));
    ASSERT_GT(p.side, 0);
    std::string rows;
    for (size_t i = 6; i < 6 + p.cells.size(); ++i) rows += p.lines[i] + "\n";
    EXPECT_EQ(block, rows);
  }
  EXPECT_EQ(QrBlock(Url(8000)), "");
}

// The approval link is the base plus 25 characters ("/a/" and a 22-character token), where it
// once was the base plus 81 ("/approve/", a 32-digit id, "?secret=", 32 digits): for a service
// on a real name the code is then a smaller version, 8 to 12 text rows shorter, and it still
// decodes to the link.
TEST(QrDecoding, ShortApprovalLinksGiveShorterCodes) {
  const bool decoder = test::HaveProgram("zbarimg");
  const char* ci = std::getenv("CI");
  if (!decoder && ci && std::string(ci) == "true") FAIL() << "zbarimg (zbar-tools) is missing";
  const std::string token = "Zx0_9aBcDeFgHiJkLmN-Qr";  // 22 base64url characters
  const std::string hex(32, 'c');
  struct Case {
    std::string base;
    int rows_before, rows_after;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8888", 39, 31},
      {"https://approve.example.com", 43, 31},
      {"https://tamrix-approvals.internal.example.org:8443", 43, 35},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const std::string before = c.base + "/approve/" + hex + "?secret=" + hex;
    const std::string after = c.base + "/a/" + token;
    EXPECT_EQ(before.size(), c.base.size() + 81);
    EXPECT_LE(after.size(), c.base.size() + 30);
    const Parsed old_prompt = Parse(ApprovalPrompt(before));
    const Parsed new_prompt = Parse(ApprovalPrompt(after));
    std::printf("%s: link +%zu -> +%zu characters, code %zu -> %zu rows\n", c.base.c_str(),
                before.size() - c.base.size(), after.size() - c.base.size(),
                old_prompt.cells.size(), new_prompt.cells.size());
    EXPECT_EQ(static_cast<int>(old_prompt.cells.size()), c.rows_before);
    EXPECT_EQ(static_cast<int>(new_prompt.cells.size()), c.rows_after);
    if (!decoder) continue;
    const std::filesystem::path image = dir.path() / "short.pgm";
    WriteImage(Modules(new_prompt), image);
    const test::RunResult r = test::Run({"zbarimg", "--raw", "-q", "-Sbinary", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, after);
  }
  if (!decoder) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed: the codes were not decoded";
}

TEST(QrDecoding, PrintedCodeDecodesToTheExactUrl) {
  if (!test::HaveProgram("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  std::string long_url = "https://approve.example.com/requests/";
  for (int i = 0; long_url.size() < 1000; ++i) long_url += "seg" + std::to_string(i) + "/";
  const std::vector<std::string> urls = {
      "https://ex.co/a1",
      long_url,
      Url(2953),
      "https://example.com/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87/\xE6\x97\xA5\xE6\x9C\xAC/"
      "\xF0\x9F\x94\x90?q=\xC3\xA9",
      "31415926535897932384626433832795",
      "HTTPS://EXAMPLE.COM/APPROVE/AB-12 $%*+.:",
      std::string("https://example.com/\0\xFF", 22),
      "",
  };
  test::TempDir dir;
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    SCOPED_TRACE(Printable(url));
    const Matrix m = Modules(Parse(ApprovalPrompt(url)));
    ASSERT_FALSE(m.empty());
    const std::filesystem::path image = dir.path() / ("code" + std::to_string(i) + ".pgm");
    WriteImage(m, image);
    // Binary output gives the data bytes as they are, with no guessed character set and no
    // line feed after them.
    const test::RunResult r = test::Run({"zbarimg", "--raw", "-q", "-Sbinary", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, url);
  }
}

}  // namespace
}  // namespace tamrix::display
