#pragma once
// The get flow: one approval request from start to delivery.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/api/client.hpp"
#include "internal/crypto/sealedbox.hpp"
#include "internal/errors.hpp"
#include "internal/stream.hpp"

namespace tamrix {

/// The flag values the flow reads.
struct GetFlags {
  std::string apiBase;
  std::string bundle;
  std::vector<std::string> keys;
  std::string format;
  std::string write;
};

/// The flow's world: its output streams, its sleeper, the client's time-out and the random
/// source of the key pair.
struct GetWorld {
  Stream& out;
  Stream& err;
  std::function<void(int64_t seconds)> sleep;
  std::chrono::milliseconds timeout = api::kDefaultTimeout;
  std::function<Error(unsigned char*, size_t)> random = crypto::SystemRandom;
  /// Where the approval prompt goes; null means `out`.
  Stream* prompt = nullptr;
  /// The User-Agent of both calls ("tamrix/VERSION" in the real process); empty: none.
  std::string user_agent = {};
};

/// The whole flow for `flags`; applies --write to flags.format first.
Error runGetWith(GetFlags& flags, const GetWorld& world);

/// Opens the ready answer's box, drops the key pair, and renders or writes the variables.
Error handleApproved(crypto::Keypair keypair, std::string ciphertext_base64, const GetFlags& flags,
                     const GetWorld& world);

/// True when the directory of `path` lies inside a git repository.
bool isInGitRepo(const std::string& path);

/// The absolute, lexically cleaned form of `path`.
Result<std::string> absolutePath(const std::string& path);
/// `path` with "." and ".." elements, doubled and trailing separators removed.
std::string cleanPath(const std::string& path);
/// `path` without its last element, cleaned.
std::string dirPath(const std::string& path);

/// The action of `tamrix get`: reads the process-wide flag variables; ignores its arguments.
Error runGet(const std::vector<std::string>& args);

}  // namespace tamrix
