#pragma once
// The approval service client: the create call and the wait call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"

namespace tamrix::api {

/// The body of the create call.
struct CreateRequestPayload {
  std::string ClientPubkey;
  std::string BundleID;
  std::vector<std::string> TemplateKeys;
  std::string Format;
};

/// The answer of the create call.
struct CreateRequestResponse {
  std::string ID;
  std::string VerificationURIComplete;
  int64_t Interval = 0;
  int64_t ExpiresIn = 0;
};

/// The answer of a wait call.
struct WaitResponse {
  std::string Status;
  std::string CiphertextBase64;
  std::string Error;
};

/// The whole-request time-out of every call.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};

/// A client for one approval service; keeps one connection for all its calls.
class Client {
 public:
  Client(std::string base_url, std::chrono::milliseconds timeout);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// Sends `user_agent` as the User-Agent of every later call; none is sent until then.
  void SetUserAgent(std::string user_agent);
  /// Opens an approval request: exactly one POST.
  Result<CreateRequestResponse> CreateRequest(CreateRequestPayload payload);
  /// Asks once for the request's state: exactly one GET.
  Result<WaitResponse> Wait(const std::string& id, int64_t interval);

 private:
  struct Handle;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Handle> handle_;
};

/// A client for `base_url` as typed. Makes no call and cannot fail.
Client NewClient(std::string base_url, std::chrono::milliseconds timeout = kDefaultTimeout);

/// For tests: the soname the first request loads in place of libcurl.so.4. False once libcurl
/// is loaded in this process, when the name can no longer change.
bool UseLibcurlSonameForTesting(std::string soname);

/// The JSON body of the create call.
Result<std::string> EncodeCreateRequestPayload(const CreateRequestPayload& payload);
/// Decodes the first JSON value of a create answer.
Result<CreateRequestResponse> DecodeCreateRequestResponse(std::string_view body);
/// Decodes the first JSON value of a wait answer.
Result<WaitResponse> DecodeWaitResponse(std::string_view body);

}  // namespace tamrix::api
