#include "internal/display/qr.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <qrcodegen/qrcodegen.hpp>
#include <stdexcept>
#include <vector>

namespace tamrix::display {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// Each cell paints its own background and resets after itself, so the code reads the same
// on light and dark terminal themes.
constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";
constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";

constexpr std::string_view kHead =
    "\n"
    "\U0001F510 Environment Variable Request\n"
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n"
    "\n"
    "\U0001F4F1 Scan this QR code or open the URL below:\n"
    "\n";
constexpr std::string_view kLinkStart = "\n\U0001F517 ";
constexpr std::string_view kTail =
    "\n"
    "\n"
    "\u23F3 Waiting for approval...\n"
    "\n";

// No mode holds more characters than numeric mode does in a version-40 symbol at level L;
// longer texts are refused before the encoder builds bit vectors for them.
constexpr size_t kMaxQrChars = 7089;

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One segment in the densest single mode that holds the whole text. The library's factory
// functions take C strings, so they only see texts already known to hold no NUL byte.
QrSegment makeSegment(std::string_view text) {
  if (allDigits(text)) return QrSegment::makeNumeric(std::string(text).c_str());
  if (text.find('\0') == std::string_view::npos) {
    std::string s(text);
    if (QrSegment::isAlphanumeric(s.c_str())) return QrSegment::makeAlphanumeric(s.c_str());
  }
  return QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The symbol at level L with mask 000, or nothing when the text fits no version.
std::optional<QrCode> encode(std::string_view text) {
  if (text.size() > kMaxQrChars) return std::nullopt;
  try {
    return QrCode::encodeSegments({makeSegment(text)}, QrCode::Ecc::LOW, QrCode::MIN_VERSION,
                                  QrCode::MAX_VERSION, 0, false);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void appendLightRow(std::string& out, int cells) {
  for (int i = 0; i < cells; ++i) out.append(kLight);
  out.push_back('\n');
}

// The symbol with a one-module light quiet zone, one text row per module row.
void appendCode(std::string& out, const QrCode& qr) {
  const int n = qr.getSize();
  appendLightRow(out, n + 2);
  for (int y = 0; y < n; ++y) {
    out.append(kLight);
    for (int x = 0; x < n; ++x) out.append(qr.getModule(x, y) ? kDark : kLight);
    out.append(kLight);
    out.push_back('\n');
  }
  appendLightRow(out, n + 2);
}

}  // namespace

std::string ApprovalPrompt(std::string_view url) {
  const std::optional<QrCode> qr = encode(url);
  const size_t side = qr ? static_cast<size_t>(qr->getSize()) + 2 : 0;
  std::string out;
  out.reserve(kHead.size() + side * (side * kLight.size() + 1) + kLinkStart.size() + url.size() +
              kTail.size());
  out.append(kHead);
  // A URL too long for any symbol still gets the rest of the prompt: the link is enough.
  if (qr) appendCode(out, *qr);
  out.append(kLinkStart);
  out.append(url);
  out.append(kTail);
  return out;
}

std::string QrBlock(std::string_view text) {
  std::string out;
  try {
    if (const std::optional<QrCode> qr = encode(text)) appendCode(out, *qr);
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  return out;
}

void ShowApprovalPrompt(std::string_view url, Stream& out) {
  std::string prompt;
  try {
    prompt = ApprovalPrompt(url);
  } catch (const std::bad_alloc&) {
    // Without memory for the whole prompt the texts still go out, the URL uncopied.
    out.Write(kHead);
    out.Write(kLinkStart);
    out.Write(url);
    out.Write(kTail);
    return;
  }
  out.Write(prompt);
}

}  // namespace tamrix::display
