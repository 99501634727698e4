/*
 * Renders the service's HTML pages: a plain message page, the passkey enrollment page and the
 * approval page. PageWriter builds each page in one reserved buffer. The head, inline style and
 * brand go in first; body markup is appended; Finish closes the page and adds the script tag on
 * passkey pages. Outside text reaches the page only through Text, Attribute or Hidden, which
 * escape it. Markup written with `<<` is copied as it is. RenderApprovalPage picks one of two
 * bodies. Without passkey details it shows two plain forms that work without script. With them it
 * shows a section the script drives, keeping deny as a plain form.
 */
#include "service/web/page.hpp"

#include "internal/api/protocol.hpp"

namespace tamrix::service {

namespace {

namespace protocol = api::protocol;

// Inlined into every page's head, so a page needs no second request for its style. It covers light
// and dark schemes. Below 480 px wide, the actions stack into a full-width column.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--bg:#f3f4f6;--card:#fff;--text:#16181d;--muted:#5b616e;
--line:#e2e4e9;--chip:#f5f6f8;--ok:#157f3b;--ok-hover:#0f6a30;--no:#b3261e;--no-bg:#fdf1f0;
--focus:#2563eb}
@media (prefers-color-scheme:dark){:root{--bg:#101215;--card:#1a1d22;--text:#e9ebef;
--muted:#a0a6b1;--line:#2d3139;--chip:#22262c;--ok:#2f9e55;--ok-hover:#37b261;--no:#f2766d;
--no-bg:#2a1b1a}}
*{box-sizing:border-box}
html,body{margin:0;padding:0}
body{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;
background:var(--bg);color:var(--text);
font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Liberation Sans",Arial,sans-serif}
main{width:100%;max-width:540px;background:var(--card);border:1px solid var(--line);
border-radius:16px;padding:32px;box-shadow:0 1px 2px rgba(0,0,0,.05),0 12px 32px rgba(0,0,0,.07)}
.brand{display:flex;align-items:center;gap:10px;margin:0 0 24px;color:var(--muted);
font-size:14px;font-weight:600;letter-spacing:.01em}
.brand svg{flex:none}
h1{margin:0 0 8px;font-size:23px;line-height:1.3;font-weight:650;overflow-wrap:anywhere}
.lead{margin:0 0 24px;color:var(--muted)}
h2{margin:0 0 10px;font-size:13px;font-weight:600;text-transform:uppercase;letter-spacing:.06em;
color:var(--muted)}
ul.names{list-style:none;margin:0 0 24px;padding:0;display:flex;flex-wrap:wrap;gap:8px}
ul.names li{background:var(--chip);border:1px solid var(--line);border-radius:7px;
padding:3px 9px;overflow-wrap:anywhere}
code,.mono{font-family:ui-monospace,"SFMono-Regular","DejaVu Sans Mono","Liberation Mono",Menlo,Consolas,monospace;
font-size:14px}
em.empty{color:var(--muted)}
dl{display:grid;grid-template-columns:max-content 1fr;gap:8px 20px;margin:0 0 24px;
padding:16px 0 0;border-top:1px solid var(--line);font-size:15px}
dt{color:var(--muted)}
dd{margin:0;overflow-wrap:anywhere}
.muted{color:var(--muted)}
.note{margin:0 0 24px;padding:12px 14px;border-radius:10px;background:var(--chip);
font-size:14px;color:var(--muted)}
.actions{display:flex;gap:12px;justify-content:flex-end;flex-wrap:wrap}
.actions form{margin:0}
button{font:inherit;font-weight:600;font-size:15px;border-radius:9px;padding:10px 22px;
cursor:pointer;border:1px solid transparent;min-width:120px}
button.approve{background:var(--ok);color:#fff}
button.approve:hover{background:var(--ok-hover)}
button.deny{background:transparent;color:var(--no);border-color:var(--line)}
button.deny:hover{background:var(--no-bg)}
button:focus-visible{outline:3px solid var(--focus);outline-offset:2px}
.status{display:flex;align-items:center;justify-content:center;width:48px;height:48px;
border-radius:50%;margin:0 0 16px}
.status.success{background:rgba(21,127,59,.12);color:var(--ok)}
.status.denied{background:rgba(179,38,30,.12);color:var(--no)}
.status.problem{background:var(--chip);color:var(--muted)}
@media (max-width:480px){body{padding:12px;align-items:flex-start}
main{padding:24px 20px;border-radius:14px}
.actions{flex-direction:column-reverse}.actions form,.actions button{width:100%}}
)css";

// Shown in the brand line and hidden from screen readers. It takes its colour from the surrounding
// text.
constexpr std::string_view kLockIcon =
    R"(<svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true"><rect x="2" y="2" )"
    R"(width="20" height="20" rx="6" fill="currentColor" opacity=".15"/><path d="M9 11V9a3 3 )"
    R"(0 0 1 6 0v2" fill="none" stroke="currentColor" stroke-width="1.8" )"
    R"(stroke-linecap="round"/><rect x="7.5" y="11" width="9" height="6.5" rx="1.5" )"
    R"(fill="currentColor"/></svg>)";

// Every page is appended into one string, reserved once for the whole page: the fixed parts'
// size plus room for the page's own text escaped at its worst ("&quot;" is six bytes for one).
constexpr size_t kFixedBytes = 4096;
// The largest expansion any single input byte gets from AppendEscaped. A replaced control byte
// grows to three bytes, which stays within this.
constexpr size_t kEscapeGrowth = 6;

// Text made safe for HTML content and attribute values, appended to `out`.
void AppendEscaped(std::string& out, std::string_view text) {
  // Works byte by byte: bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through
  // intact.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // Both quote characters are escaped, so the result is also fit for a single-quoted
        // attribute.
        out += "&#39;";
        break;
      default:
        // Control characters would be invisible or break the page: show a replacement mark.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
}

// The passkey pages' additions to the shared style: status tones and hidden parts that the
// script reveals.
constexpr std::string_view kPasskeyStyle = R"css(
[hidden]{display:none!important}
.note.warn{background:var(--no-bg);color:var(--text);border:1px solid var(--no)}
.note a{color:inherit;overflow-wrap:anywhere}
.passkey-status{margin:0 0 20px;padding:12px 14px;border-radius:10px;font-size:15px;
background:var(--chip);color:var(--text)}
.passkey-status.passkey-success{background:rgba(21,127,59,.12);color:var(--ok);font-weight:600}
.passkey-status.passkey-problem{background:var(--no-bg);color:var(--no)}
button.approve[disabled]{opacity:.6;cursor:progress}
)css";

// One page in one buffer: the head and the brand at construction, the body appended, the end
// (with the passkey script on passkey pages) at Finish.
class PageWriter {
 public:
  /// `text_bytes`: the sum of the sizes of the outside text the body will show.
  PageWriter(std::string_view title, bool passkey, size_t text_bytes) : passkey_(passkey) {
    // A reservation only: text_bytes 100 and a 20-byte title add 6 × 120 = 720 bytes to the styles
    // and fixed allowance. If the page grows past that, the string simply reallocates.
    out_.reserve(kStyle.size() + kPasskeyStyle.size() + kFixedBytes +
                 kEscapeGrowth * (text_bytes + title.size()));
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The page address carries the link's token, so the page tells the browser not to send it as a
    // referrer.
    out_ += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    out_ += "<title>";
    AppendEscaped(out_, title);
    out_ += " · tamrix</title>\n<style>";
    out_ += kStyle;
    // The passkey additions are emitted only for pages that will also load the script.
    if (passkey_) out_ += kPasskeyStyle;
    out_ += "</style>\n</head>\n<body>\n<main>\n<div class=\"brand\">";
    out_ += kLockIcon;
    out_ += "<span>tamrix approval</span></div>\n";
  }

  /// Markup, as it is.
  PageWriter& operator<<(std::string_view markup) {
    // Copied without escaping: callers pass only constant markup here, never outside text.
    out_ += markup;
    return *this;
  }
  /// Outside text, escaped.
  PageWriter& Text(std::string_view text) {
    AppendEscaped(out_, text);
    return *this;
  }
  /// ` name="value"` with the value escaped.
  PageWriter& Attribute(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    AppendEscaped(out_, value);
    out_ += '"';
    return *this;
  }
  // Digits and a sign need no escaping.
  PageWriter& Number(int64_t n) {
    out_ += std::to_string(n);
    return *this;
  }

  // Rvalue-qualified: it moves the buffer out, so it is called as std::move(w).Finish() and the
  // writer is not used after it.
  std::string Finish() && {
    out_ += "</main>\n";
    if (passkey_) {
      // The script is loaded deferred, after the page is parsed, and only on passkey pages.
      out_ += "<script src=\"";
      out_ += protocol::kScriptPath;
      out_ += "\" defer></script>\n";
    }
    out_ += "</body>\n</html>\n";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool passkey_;
};

// Adds 32 bytes of headroom per item for its surrounding markup. For {"a", "bc"} this gives 1 + 32
// + 2 + 32 = 67.
size_t TextBytes(const std::vector<std::string>& items) {
  size_t n = 0;
  for (const auto& s : items) n += s.size() + 32;
  return n;
}

// Both the name and the value are escaped.
void Hidden(PageWriter& w, std::string_view name, std::string_view value) {
  w << "<input type=\"hidden\"";
  w.Attribute("name", name).Attribute("value", value) << ">";
}

// Negative values count as zero. Below a minute, whole seconds are shown; from a minute up,
// minutes rounded to nearest. For example, 59 gives "59 seconds", 89 gives (89 + 30) / 60 = 1
// minute and 90 gives 2 minutes.
std::string HumanDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  int64_t minutes = (seconds + 30) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// Each item is escaped inside its own list entry. An empty vector gives an empty list.
void Chips(PageWriter& w, const std::vector<std::string>& items) {
  w << "<ul class=\"names\">\n";
  for (const auto& item : items) {
    w << "<li><code>";
    w.Text(item) << "</code></li>\n";
  }
  w << "</ul>\n";
}

// The status line the script writes into, announced to screen readers as it changes.
constexpr std::string_view kStatus =
    "<p class=\"passkey-status\" data-passkey-status role=\"status\" aria-live=\"polite\" "
    "hidden></p>\n";

// `what` is written unescaped, so callers pass constant text only.
void NoScriptNote(PageWriter& w, std::string_view what) {
  w << "<noscript><p class=\"note warn\">Passkeys need JavaScript, and it is turned off in this "
       "browser. Turn it on for this page to "
    << what << ".</p></noscript>\n";
}

// What a passkey page opened through an IP address says instead of failing at the prompt.
void UsePublicUrlNote(PageWriter& w, std::string_view public_url, std::string_view link_path) {
  // The link target is the public URL followed by the page's own path, both escaped, while the
  // visible text shows only the public URL.
  w << "<p class=\"note warn\">This page was opened through an IP address, where browsers "
       "refuse passkeys. Open it through the service's public address instead: <a href=\"";
  w.Text(public_url).Text(link_path) << "\">";
  w.Text(public_url) << "</a></p>\n";
}

}  // namespace

// Any tone other than kSuccess or kDenied falls back to the "problem" class and icon. No script is
// loaded on this page.
std::string RenderMessagePage(std::string_view title, std::string_view message, Tone tone) {
  const char* cls = tone == Tone::kSuccess  ? "success"
                    : tone == Tone::kDenied ? "denied"
                                            : "problem";
  const char* mark = tone == Tone::kSuccess  ? "M6 12.5l4 4 8-9"
                     : tone == Tone::kDenied ? "M7 7l10 10M17 7L7 17"
                                             : "M12 7v6M12 16.5v.5";
  // The writer already allows for the title once; counting it here again covers its second
  // appearance in the heading.
  PageWriter w(title, false, title.size() + message.size());
  w << "<div class=\"status " << cls
    << "\"><svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\""
    << mark
    << "\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2.4\" stroke-linecap=\"round\" "
       "stroke-linejoin=\"round\"/></svg></div>\n";
  w << "<h1>";
  w.Text(title) << "</h1>\n<p class=\"lead\">";
  w.Text(message) << "</p>\n";
  return std::move(w).Finish();
}

std::string RenderEnrollPage(const EnrollView& v) {
  // Each field is weighted by roughly how often it appears on the page. The estimate only sizes
  // the buffer's reservation.
  const size_t text = 4 * v.token.size() + v.csrf.size() + 3 * v.approver.size() +
                      TextBytes(v.bundles) + v.rp_id.size() + v.expires_at.size() +
                      2 * v.public_url.size();
  PageWriter w("Create a passkey", true, text);
  w << "<h1>Create a passkey for \xE2\x80\x9C";
  w.Text(v.approver) << "\xE2\x80\x9D</h1>\n";
  w << "<p class=\"lead\">With this passkey you approve tamrix requests on this device with its "
       "fingerprint, face or screen lock. The passkey stays on your device; the service keeps "
       "only its public key.</p>\n";
  // The enroll path plus token, used as the note's link path, the form's post target, and, with
  // the options suffix, the URL the script fetches options from.
  const std::string base = std::string(protocol::kEnrollPath) + v.token;
  // A non-empty public_url is what makes the IP-address warning appear.
  if (!v.public_url.empty()) UsePublicUrlNote(w, v.public_url, base);
  w << "<h2>May approve</h2>\n";
  // When the approver may approve any bundle, one fixed entry replaces the list.
  if (v.all_bundles) {
    w << "<ul class=\"names\">\n<li>every bundle</li>\n</ul>\n";
  } else {
    Chips(w, v.bundles);
  }
  w << "<dl>\n<dt>Approver</dt><dd>";
  w.Text(v.approver) << "</dd>\n<dt>Passkey for</dt><dd class=\"mono\">";
  w.Text(v.rp_id) << "</dd>\n<dt>Link expires</dt><dd>";
  w.Text(v.expires_at) << "</dd>\n</dl>\n";
  w << "<p class=\"note\">This link works once. Use it only if you were told to expect it; "
       "otherwise close this page.</p>\n";
  NoScriptNote(w, "create the passkey");
  // The section's data attributes are what the script reads, and all three values are escaped.
  w << "<section data-passkey=\"enroll\"";
  w.Attribute("data-options", base + std::string(protocol::kEnrollOptionsSuffix))
          .Attribute("data-post", base)
          .Attribute("data-csrf", v.csrf)
      << ">\n";
  w << kStatus;
  // The button stays hidden until the script reveals it. Without script, only the noscript note
  // explains what is missing.
  w << "<div class=\"actions\" data-passkey-actions><button type=\"button\" class=\"approve\" "
       "data-passkey-start hidden>Create passkey</button></div>\n";
  w << "</section>\n";
  return std::move(w).Finish();
}

namespace {

// The request's details, the same whichever way it is approved.
void RequestDetails(PageWriter& w, const ApprovalView& v) {
  // An empty name and an empty list each get their own placeholder, so neither leaves a blank
  // entry.
  w << "<h2>Variables</h2>\n<ul class=\"names\">\n";
  for (const auto& name : v.names) {
    w << "<li><code>";
    if (name.empty())
      w << "<em class=\"empty\">(empty name)</em>";
    else
      w.Text(name);
    w << "</code></li>\n";
  }
  if (v.names.empty()) w << "<li><em class=\"empty\">none: the bundle is empty</em></li>\n";
  w << "</ul>\n";

  w << "<dl>\n<dt>Bundle</dt><dd>";
  w.Text(v.bundle_name) << "</dd>\n<dt>Format</dt><dd><code>";
  w.Text(v.format) << "</code></dd>\n<dt>Requested by</dt><dd>";
  if (v.requested_by.empty())
    w << "<em class=\"empty\">not given</em>";
  else
    w.Text(v.requested_by);
  w << "</dd>\n<dt>Requested from</dt><dd>";
  // Shown both as a relative duration from expires_in and as the absolute expires_at text.
  w.Text(v.requested_from) << "</dd>\n<dt>Expires</dt><dd>in " << HumanDuration(v.expires_in)
                           << " <span class=\"muted\">(";
  w.Text(v.expires_at) << ")</span></dd>\n<dt>Key fingerprint</dt><dd class=\"mono\">";
  w.Text(v.fingerprint) << "</dd>\n</dl>\n";
}

// `decision` is copied unescaped into the hidden field's escaped value and into the button's
// class. It and `button` must therefore be constants, as at every call here.
void DecisionForm(PageWriter& w, const ApprovalView& v, std::string_view decision,
                  std::string_view button) {
  // The link's own path: the token in it is what proves the form came from its holder.
  w << "<form method=\"post\" action=\"";
  w.Text(v.link) << "\">";
  Hidden(w, "csrf", v.csrf);
  Hidden(w, "decision", decision);
  w << "<button type=\"submit\" class=\"" << decision << "\">" << button << "</button></form>\n";
}

// Whether approving can still reach anyone: a terminal gone since is told nothing.
void TerminalNote(PageWriter& w, const ApprovalView& v) {
  // terminal_gone_for chooses singular or plural: 1 gives "1 second", anything else "N seconds".
  if (v.terminal_waiting) {
    w << "<p class=\"note\">The terminal is waiting.</p>\n";
    return;
  }
  w << "<p class=\"note warn\">The terminal stopped waiting ";
  w.Number(v.terminal_gone_for) << (v.terminal_gone_for == 1 ? " second" : " seconds")
                                << " ago. Approving now would send nothing: ask the person at "
                                   "the terminal to start again.</p>\n";
}

// NAME is literal text for the administrator to fill in; only the bundle name is escaped.
void InviteCommand(PageWriter& w, std::string_view bundle) {
  w << "<code>tamrix-service approver invite NAME --bundles ";
  w.Text(bundle) << "</code>";
}

}  // namespace

// With `p` null, anyone holding the link may decide, through two plain forms. With `p` set,
// approval goes through the passkey section, and warnings explain when nobody can approve.
std::string RenderApprovalPage(const ApprovalView& v, const PasskeyApprovalView* p) {
  // The 120 is a fixed allowance. The link is weighted heavily because it appears in several forms
  // and links.
  size_t text = 8 * v.link.size() + 2 * v.csrf.size() + 120 + 5 * v.bundle_name.size() +
                TextBytes(v.names) + v.format.size() + v.fingerprint.size() +
                v.requested_from.size() + v.requested_by.size() + v.expires_at.size();
  if (p) {
    text += p->challenge.size() + p->rp_id.size() + TextBytes(p->credentials) +
            2 * p->public_url.size();
  }
  // Escaped by the writer in the head; the bundle name is escaped again for the heading.
  const std::string title = "Approve access to " + v.bundle_name;
  PageWriter w(title, p != nullptr, text);
  w << "<h1>Approve access to \xE2\x80\x9C";
  w.Text(v.bundle_name) << "\xE2\x80\x9D?</h1>\n";
  w << "<p class=\"lead\">A terminal is asking for ";
  w.Number(static_cast<int64_t>(v.names.size()))
      << (v.names.size() == 1 ? " variable" : " variables") << " from this bundle. "
      << (p ? "Approving with your passkey sends" : "Approving sends")
      << " them to that terminal only, sealed to its key. Values are never shown here.</p>\n";
  // Shown in both modes, ahead of the terminal note and the request details.
  if (v.cannot_record) {
    w << "<p class=\"note warn\">This service cannot record decisions now: its audit trail "
         "cannot be written. Approving will not work until that is fixed, and nothing is sent "
         "meanwhile. Try again in a minute.</p>\n";
  }
  if (p && !p->public_url.empty())
    UsePublicUrlNote(w, p->public_url, std::string(protocol::kApprovePath) + v.link);
  TerminalNote(w, v);
  RequestDetails(w, v);

  // Deny is written before Approve. On wide screens that puts Approve rightmost; under 480 px the
  // reversed column puts Approve on top.
  if (!p) {
    w << "<p class=\"note\">No approvers are enrolled: anyone with this link can approve.</p>\n";
    w << "<p class=\"note\">Approve only if you started this request yourself, just now. If you "
         "did not, deny it.</p>\n";
    // Two plain forms: they work without script, and each carries the secret and the token.
    w << "<div class=\"actions\">\n";
    DecisionForm(w, v, "deny", "Deny");
    DecisionForm(w, v, "approve", "Approve");
    w << "</div>\n";
    return std::move(w).Finish();
  }

  // nobody_enrolled takes precedence over nobody_allowed. Either way, the passkey section is still
  // rendered below.
  if (p->nobody_enrolled) {
    w << "<p class=\"note warn\">Approving with this link alone is turned off on this service, "
         "and no approver with a passkey is enrolled: nobody can approve this request now. Its "
         "administrator can invite one with ";
    InviteCommand(w, v.bundle_name);
    w << ".</p>\n";
  } else if (p->nobody_allowed) {
    w << "<p class=\"note warn\">No enrolled approver may approve the bundle \xE2\x80\x9C";
    w.Text(v.bundle_name) << "\xE2\x80\x9D. Its administrator can invite one with ";
    InviteCommand(w, v.bundle_name);
    w << ".</p>\n";
  }
  w << "<p class=\"note\">Approve only if you expect this request: you started it yourself just "
       "now, or the person at that terminal asked you to. If not, deny it.</p>\n";
  NoScriptNote(w, "approve; denying works without it");

  // Credential ids are joined by single spaces into one attribute value; an empty list gives an
  // empty value.
  std::string credentials;
  for (const auto& id : p->credentials) {
    if (!credentials.empty()) credentials += ' ';
    credentials += id;
  }
  w << "<section data-passkey=\"approve\"";
  // The passkey post target adds the passkey suffix to the approve path and link, so it differs
  // from the deny form's action.
  w.Attribute("data-post",
              std::string(protocol::kApprovePath) + v.link + std::string(protocol::kPasskeySuffix))
          .Attribute("data-csrf", v.csrf)
          .Attribute("data-rp-id", p->rp_id)
          .Attribute("data-challenge", p->challenge)
          .Attribute("data-credentials", credentials)
      << ">\n";
  w << kStatus;
  // Deny stays a plain form with the secret and the token: it needs no passkey and no script.
  w << "<div class=\"actions\" data-passkey-actions>\n";
  // Deny is the same plain form as in link-only mode, placed inside the passkey actions.
  DecisionForm(w, v, "deny", "Deny");
  w << "<button type=\"button\" class=\"approve\" data-passkey-start hidden>Approve with "
       "passkey</button>\n";
  w << "</div>\n</section>\n";
  return std::move(w).Finish();
}

}  // namespace tamrix::service
