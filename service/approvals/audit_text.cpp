#include "service/approvals/audit_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tamrix::service {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0
// when the first byte starts none (overlong forms, surrogates and values past U+10FFFF
// included).
size_t Decode(std::string_view s, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!Continuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool Escaped(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Calls `unit` with each piece of the inert text in turn; stops when it returns false.
template <typename Unit>
void ForEachUnit(std::string_view text, Unit unit) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = Decode(text.substr(i), cp);
    bool go;
    if (len == 0) {
      go = unit(kReplacement);
      i += 1;
    } else if (Escaped(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      go = unit(std::string_view(buf, 6));
      i += len;
    } else {
      go = unit(text.substr(i, len));
      i += len;
    }
    if (!go) return;
  }
}

void Bound(nlohmann::ordered_json& value, const std::string& path, nlohmann::ordered_json& cuts) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    bool cut = false;
    std::string bounded = InertText(s, kAuditFieldBytes, &cut);
    if (cut) cuts[path] = s.size();
    value = std::move(bounded);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items())
      Bound(member, path.empty() ? key : path + "." + key, cuts);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) Bound(value[i], path + "." + std::to_string(i), cuts);
  }
}

}  // namespace

std::string InertText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachUnit(text, [&](std::string_view u) {
    out += u;
    return true;
  });
  return out;
}

std::string InertText(std::string_view text, size_t max, bool* cut) {
  std::string out;
  bool was_cut = false;
  ForEachUnit(text, [&](std::string_view u) {
    if (out.size() + u.size() > max) {
      was_cut = true;
      return false;
    }
    out += u;
    return true;
  });
  if (was_cut) {
    // Room for the mark: drop whole units from the end (an escape is six ASCII bytes).
    while (!out.empty() && out.size() + kEllipsis.size() > max) {
      size_t end = out.size() - 1;
      while (end > 0 && Continuation(static_cast<unsigned char>(out[end]))) --end;
      if (end >= 5 && out.compare(end - 5, 2, "\\u") == 0) end -= 5;
      out.resize(end);
    }
    out += kEllipsis;
  }
  if (cut) *cut = was_cut;
  return out;
}

void BoundEvent(AuditEvent& event) {
  nlohmann::ordered_json cuts = nlohmann::ordered_json::object();
  for (auto [field, name] : {std::pair{&event.request, "request"},
                             {&event.bundle, "bundle"},
                             {&event.who, "who"},
                             {&event.from, "from"}}) {
    bool cut = false;
    std::string bounded = InertText(*field, kAuditFieldBytes, &cut);
    if (cut) cuts[name] = field->size();
    *field = std::move(bounded);
  }
  Bound(event.detail, "", cuts);
  if (!cuts.empty()) event.detail["cut"] = std::move(cuts);
}

}  // namespace tamrix::service
