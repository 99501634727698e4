#include "service/web/page.hpp"

#include "internal/api/protocol.hpp"

namespace tamrix::service {

namespace {

namespace protocol = api::protocol;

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

constexpr std::string_view kLockIcon =
    R"(<svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true"><rect x="2" y="2" )"
    R"(width="20" height="20" rx="6" fill="currentColor" opacity=".15"/><path d="M9 11V9a3 3 )"
    R"(0 0 1 6 0v2" fill="none" stroke="currentColor" stroke-width="1.8" )"
    R"(stroke-linecap="round"/><rect x="7.5" y="11" width="9" height="6.5" rx="1.5" )"
    R"(fill="currentColor"/></svg>)";

std::string Page(std::string_view title, std::string_view body) {
  std::string html;
  html.reserve(kStyle.size() + body.size() + 512);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  html += "<title>";
  html += EscapeHtml(title);
  html += " · tamrix</title>\n<style>";
  html += kStyle;
  html += "</style>\n</head>\n<body>\n<main>\n<div class=\"brand\">";
  html += kLockIcon;
  html += "<span>tamrix approval</span></div>\n";
  html += body;
  html += "</main>\n</body>\n</html>\n";
  return html;
}

std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + EscapeHtml(name) + "\" value=\"" + EscapeHtml(value) +
         "\">";
}

std::string HumanDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  int64_t minutes = (seconds + 30) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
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
  return out;
}

std::string RenderMessagePage(std::string_view title, std::string_view message, Tone tone) {
  const char* cls = tone == Tone::kSuccess  ? "success"
                    : tone == Tone::kDenied ? "denied"
                                            : "problem";
  const char* mark = tone == Tone::kSuccess  ? "M6 12.5l4 4 8-9"
                     : tone == Tone::kDenied ? "M7 7l10 10M17 7L7 17"
                                             : "M12 7v6M12 16.5v.5";
  std::string body = "<div class=\"status " + std::string(cls) +
                     "\"><svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
                     "aria-hidden=\"true\"><path d=\"" +
                     mark +
                     "\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2.4\" "
                     "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg></div>\n";
  body += "<h1>" + EscapeHtml(title) + "</h1>\n";
  body += "<p class=\"lead\">" + EscapeHtml(message) + "</p>\n";
  return Page(title, body);
}

namespace {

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

std::string ScriptTag() {
  return "<script src=\"" + std::string(protocol::kScriptPath) + "\" defer></script>\n";
}

// The shared page with the passkey style added to its head and the script tag to its body.
std::string PasskeyPage(std::string_view title, std::string_view body) {
  std::string html = Page(title, body);
  size_t style_end = html.find("</style>");
  if (style_end != std::string::npos) html.insert(style_end, kPasskeyStyle);
  size_t body_end = html.rfind("</body>");
  if (body_end != std::string::npos) html.insert(body_end, ScriptTag());
  return html;
}

std::string Attribute(std::string_view name, std::string_view value) {
  // Appended in order: "literal" + std::string&& inserts at the front, which GCC 12
  // misreads as an overlapping copy (-Wrestrict, GCC bug 105329).
  std::string out = " ";
  out += name;
  out += "=\"";
  out += EscapeHtml(value);
  out += '"';
  return out;
}

std::string Chips(const std::vector<std::string>& items) {
  std::string html = "<ul class=\"names\">\n";
  for (const auto& item : items) html += "<li><code>" + EscapeHtml(item) + "</code></li>\n";
  return html + "</ul>\n";
}

// The status line the script writes into, announced to screen readers as it changes.
constexpr std::string_view kStatus =
    "<p class=\"passkey-status\" data-passkey-status role=\"status\" aria-live=\"polite\" "
    "hidden></p>\n";

std::string NoScriptNote(std::string_view what) {
  return "<noscript><p class=\"note warn\">Passkeys need JavaScript, and it is turned off in this "
         "browser. Turn it on for this page to " +
         std::string(what) + ".</p></noscript>\n";
}

// What a passkey page opened through an IP address says instead of failing at the prompt.
std::string UsePublicUrlNote(std::string_view public_url, std::string_view link) {
  return "<p class=\"note warn\">This page was opened through an IP address, where browsers "
         "refuse passkeys. Open it through the service's public address instead: <a href=\"" +
         EscapeHtml(link) + "\">" + EscapeHtml(public_url) + "</a></p>\n";
}

}  // namespace

std::string RenderEnrollPage(const EnrollView& v) {
  std::string body;
  body += "<h1>Create a passkey for \xE2\x80\x9C" + EscapeHtml(v.approver) + "\xE2\x80\x9D</h1>\n";
  body +=
      "<p class=\"lead\">With this passkey you approve tamrix requests on this device with its "
      "fingerprint, face or screen lock. The passkey stays on your device; the service keeps "
      "only its public key.</p>\n";
  if (!v.public_url.empty())
    body +=
        UsePublicUrlNote(v.public_url, v.public_url + std::string(protocol::kEnrollPath) + v.token);
  body += "<h2>May approve</h2>\n";
  if (v.all_bundles) {
    body += "<ul class=\"names\">\n<li>every bundle</li>\n</ul>\n";
  } else {
    body += Chips(v.bundles);
  }
  body += "<dl>\n";
  body += "<dt>Approver</dt><dd>" + EscapeHtml(v.approver) + "</dd>\n";
  body += "<dt>Passkey for</dt><dd class=\"mono\">" + EscapeHtml(v.rp_id) + "</dd>\n";
  body += "<dt>Link expires</dt><dd>" + EscapeHtml(v.expires_at) + "</dd>\n";
  body += "</dl>\n";
  body +=
      "<p class=\"note\">This link works once. Use it only if you were told to expect it; "
      "otherwise close this page.</p>\n";
  body += NoScriptNote("create the passkey");
  const std::string base = std::string(protocol::kEnrollPath) + v.token;
  body += "<section data-passkey=\"enroll\"" +
          Attribute("data-options", base + std::string(protocol::kEnrollOptionsSuffix)) +
          Attribute("data-post", base) + Attribute("data-csrf", v.csrf) + ">\n";
  body += kStatus;
  body +=
      "<div class=\"actions\" data-passkey-actions><button type=\"button\" class=\"approve\" "
      "data-passkey-start hidden>Create passkey</button></div>\n";
  body += "</section>\n";
  return PasskeyPage("Create a passkey", body);
}

namespace {

// The request's details, the same whichever way it is approved.
std::string RequestDetails(const ApprovalView& v) {
  std::string body = "<h2>Variables</h2>\n<ul class=\"names\">\n";
  for (const auto& name : v.names) {
    body += "<li><code>";
    body += name.empty() ? "<em class=\"empty\">(empty name)</em>" : EscapeHtml(name);
    body += "</code></li>\n";
  }
  if (v.names.empty()) body += "<li><em class=\"empty\">none: the bundle is empty</em></li>\n";
  body += "</ul>\n";

  body += "<dl>\n";
  body += "<dt>Bundle</dt><dd>" + EscapeHtml(v.bundle_name) + " <span class=\"muted mono\">" +
          EscapeHtml(v.bundle_id) + "</span></dd>\n";
  body += "<dt>Format</dt><dd><code>" + EscapeHtml(v.format) + "</code></dd>\n";
  body += "<dt>Requested from</dt><dd>" + EscapeHtml(v.requested_from) + "</dd>\n";
  body += "<dt>Expires</dt><dd>in " + HumanDuration(v.expires_in) + " <span class=\"muted\">(" +
          EscapeHtml(v.expires_at) + ")</span></dd>\n";
  body += "<dt>Key fingerprint</dt><dd class=\"mono\">" + EscapeHtml(v.fingerprint) + "</dd>\n";
  body += "</dl>\n";
  return body;
}

std::string DenyForm(const ApprovalView& v) {
  return "<form method=\"post\" action=\"" + EscapeHtml(v.request_id) + "\">" +
         Hidden("secret", v.secret) + Hidden("csrf", v.csrf) + Hidden("decision", "deny") +
         "<button type=\"submit\" class=\"deny\">Deny</button></form>\n";
}

}  // namespace

std::string RenderApprovalPage(const ApprovalView& v, const PasskeyApprovalView* p) {
  std::string body;
  body += "<h1>Approve access to \xE2\x80\x9C" + EscapeHtml(v.bundle_name) + "\xE2\x80\x9D?</h1>\n";
  body += "<p class=\"lead\">A terminal is asking for " + std::to_string(v.names.size()) +
          (v.names.size() == 1 ? " variable" : " variables") + " from this bundle. " +
          (p ? "Approving with your passkey sends" : "Approving sends") +
          " them to that terminal only, sealed to its key. Values are never shown here.</p>\n";
  if (v.cannot_record) {
    body +=
        "<p class=\"note warn\">This service cannot record decisions now: its audit trail "
        "cannot be written. Approving will not work until that is fixed, and nothing is sent "
        "meanwhile. Try again in a minute.</p>\n";
  }
  if (p && !p->public_url.empty())
    body += UsePublicUrlNote(
        p->public_url, p->public_url + std::string(protocol::kApprovePath) + v.request_id + "?" +
                           std::string(protocol::kSecretParam) + "=" + v.secret);
  body += RequestDetails(v);

  if (!p) {
    body += "<p class=\"note\">No approvers are enrolled: anyone with this link can approve.</p>\n";
    body +=
        "<p class=\"note\">Approve only if you started this request yourself, just now. If you "
        "did not, deny it.</p>\n";
    // Two plain forms: they work without script, and each carries the secret and the token.
    body += "<div class=\"actions\">\n" + DenyForm(v);
    body += "<form method=\"post\" action=\"" + EscapeHtml(v.request_id) + "\">" +
            Hidden("secret", v.secret) + Hidden("csrf", v.csrf) + Hidden("decision", "approve") +
            "<button type=\"submit\" class=\"approve\">Approve</button></form>\n";
    body += "</div>\n";
    return Page("Approve access to " + v.bundle_name, body);
  }

  if (p->nobody_enrolled) {
    body +=
        "<p class=\"note warn\">Approving with this link alone is turned off on this service, "
        "and no approver with a passkey is enrolled: nobody can approve this request now. Its "
        "administrator can invite one with <code>tamrix-service approver invite NAME --bundles " +
        EscapeHtml(v.bundle_name) + "</code>.</p>\n";
  } else if (p->credentials.empty()) {
    body += "<p class=\"note warn\">No enrolled approver may approve the bundle \xE2\x80\x9C" +
            EscapeHtml(v.bundle_name) +
            "\xE2\x80\x9D. Its administrator can invite one with <code>tamrix-service approver "
            "invite NAME --bundles " +
            EscapeHtml(v.bundle_name) + "</code>.</p>\n";
  }
  body +=
      "<p class=\"note\">Approve only if you expect this request: you started it yourself just "
      "now, or the person at that terminal asked you to. If not, deny it.</p>\n";
  body += NoScriptNote("approve; denying works without it");

  std::string credentials;
  for (const auto& id : p->credentials) credentials += (credentials.empty() ? "" : " ") + id;
  body += "<section data-passkey=\"approve\"" +
          Attribute("data-post", std::string(protocol::kApprovePath) + v.request_id +
                                     std::string(protocol::kPasskeySuffix)) +
          Attribute("data-secret", v.secret) + Attribute("data-csrf", v.csrf) +
          Attribute("data-rp-id", p->rp_id) + Attribute("data-challenge", p->challenge) +
          Attribute("data-credentials", credentials) + ">\n";
  body += kStatus;
  // Deny stays a plain form with the secret and the token: it needs no passkey and no script.
  body += "<div class=\"actions\" data-passkey-actions>\n" + DenyForm(v);
  body +=
      "<button type=\"button\" class=\"approve\" data-passkey-start hidden>Approve with "
      "passkey</button>\n";
  body += "</div>\n</section>\n";
  return PasskeyPage("Approve access to " + v.bundle_name, body);
}

}  // namespace tamrix::service
