#pragma once
// The approval service protocol's names: paths, JSON keys and status words. The client, the
// service and the test servers all take them from here, so that they cannot drift apart.

#include <string_view>

namespace tamrix::api::protocol {

/// The create call: POST to the base URL followed by this path.
inline constexpr std::string_view kRequestsPath = "/api/v1/requests";
/// The wait call: GET kRequestsPath + "/" + id + kWaitSuffix + "?" + kIntervalParam + "=N".
inline constexpr std::string_view kWaitSuffix = "/wait";
inline constexpr std::string_view kIntervalParam = "interval";
/// The approval page lives under this prefix, followed by the link's token (22 base64url
/// characters, unrelated to the request id, which the link never carries). A form decision is
/// a POST to the same path.
inline constexpr std::string_view kApprovePath = "/a/";
/// A passkey approval: POST kApprovePath + token + kPasskeySuffix.
inline constexpr std::string_view kPasskeySuffix = "/passkey";
/// An approver's enrollment: the page at kEnrollPath + token, its ceremony's options from
/// POST kEnrollPath + token + kEnrollOptionsSuffix, the new passkey POSTed to kEnrollPath + token.
inline constexpr std::string_view kEnrollPath = "/enroll/";
inline constexpr std::string_view kEnrollOptionsSuffix = "/options";
/// The pages' one script, which runs the passkey ceremonies.
inline constexpr std::string_view kScriptPath = "/static/passkey.js";

// The create call's body (CreateRequestPayload), in the order the client writes them.
inline constexpr std::string_view kClientPubkey = "client_pubkey";
inline constexpr std::string_view kBundleId = "bundle_id";
inline constexpr std::string_view kTemplateKeys = "template_keys";
inline constexpr std::string_view kFormat = "format";

// The create call's answer (CreateRequestResponse).
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kVerificationUriComplete = "verification_uri_complete";
inline constexpr std::string_view kInterval = "interval";
inline constexpr std::string_view kExpiresIn = "expires_in";

// The wait call's answer (WaitResponse), and the error key of every failed call.
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kCiphertextBase64 = "ciphertext_base64";
inline constexpr std::string_view kError = "error";

// Status words. Only kReady means anything to the client; the rest are the service's own.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDenied = "denied";

/// The client's message for a 404 wait answer; the service sends the same under kError.
inline constexpr std::string_view kNotFoundMessage = "request expired or not found";
/// The service's kError for a wait on a denied request (a 404 too, so the client ends the same).
inline constexpr std::string_view kDeniedMessage = "the request was denied";

}  // namespace tamrix::api::protocol
