#pragma once
// The approval prompt: banner, QR code of the approval URL, the URL, the waiting line.

#include <string>
#include <string_view>

#include "internal/stream.hpp"

namespace tamrix::display {

/// The whole prompt for `url`, as the bytes that ShowApprovalPrompt writes.
std::string ApprovalPrompt(std::string_view url);
/// The QR code of `text` alone, drawn as in the prompt (quiet zone included, one line per
/// module row); empty when the text fits no symbol.
std::string QrBlock(std::string_view text);
/// Writes the prompt to `out` in one write; errors are ignored.
void ShowApprovalPrompt(std::string_view url, Stream& out);

}  // namespace tamrix::display
