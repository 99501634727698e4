#pragma once
// The service's command line: a few flags and the bundle files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/web/options.hpp"

namespace tamrix::service {

/// What the command line asked for.
struct Args {
  Options options;
  std::vector<std::filesystem::path> bundles;
  std::filesystem::path tls_cert;      ///< empty: not given
  std::filesystem::path tls_key;       ///< empty: not given
  bool insecure_http = false;          ///< a TLS proxy in front terminates TLS
  std::filesystem::path data_dir;      ///< empty: the default data directory
  std::filesystem::path age_identity;  ///< empty: not given
  std::string log_format = "text";     ///< "text" or "json"
  bool help = false;
};

/// Parses the arguments after the program name.
Result<Args> ParseArgs(const std::vector<std::string>& args);

/// `url` checked and without a trailing slash: http or https, a host, an optional port, no
/// path, query or fragment.
Result<std::string> ParsePublicUrl(std::string_view url);

/// The --help text.
std::string UsageText();

}  // namespace tamrix::service
