#pragma once
// The service's settings: one table, each entry a command-line flag and a key of the
// configuration file (TOML) at once, with its default and its help. A flag given on the
// command line wins over the file, the file over the default.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/cli/cli.hpp"
#include "internal/errors.hpp"
#include "service/admin/admin.hpp"
#include "service/web/options.hpp"

namespace tamrix::service {

/// The configuration file read when --config is not given, if it exists.
inline constexpr std::string_view kDefaultConfigPath = "/etc/tamrix-service/config.toml";

/// Where an effective setting came from.
enum class Source { kDefault, kFile, kFlag };

/// One setting as check-config shows it.
struct ShownSetting {
  std::string key;
  std::string value;  ///< in TOML syntax; empty: not set
  Source source = Source::kDefault;
};

/// What the command line and the configuration file asked for.
struct Args {
  Options options;
  std::vector<std::filesystem::path> bundles;
  std::filesystem::path tls_cert;      ///< empty: not given
  std::filesystem::path tls_key;       ///< empty: not given
  bool insecure_http = false;          ///< a TLS proxy in front terminates TLS
  std::filesystem::path data_dir;      ///< empty: the default data directory
  std::string database;                ///< a postgresql:// URI instead of the data directory
  std::filesystem::path age_identity;  ///< empty: not given
  std::string log_format = "text";     ///< "text" or "json"
  std::filesystem::path config;        ///< the configuration file read; empty: none
  std::vector<ShownSetting> shown;     ///< every setting of the table, in its order
  /// Resolves the settings again from the same command line and the file as it is now, as a
  /// reload does; any thread. Empty when the caller gave none.
  std::function<Result<Args>()> reread;
};

/// The flag values of one command line, where internal/cli writes them.
class FlagValues {
 public:
  /// Registers the settings called `names` (flag names) on `command`, as the table says.
  void Register(cli::Command& command, const std::vector<std::string>& names);

 private:
  friend Result<Args> ResolveArgs(const FlagValues&, const std::vector<std::string>&,
                                  const std::vector<std::string>&, const Environment&);
  std::map<std::string, std::string> strings_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, bool> bools_;
};

/// The effective settings: the defaults, then the configuration file (--config, else
/// $TAMRIX_SERVICE_DEFAULT_CONFIG or kDefaultConfigPath when it exists), then the flags named
/// in `given` and the positional `bundles`. Every error here is a usage error.
Result<Args> ResolveArgs(const FlagValues& flags, const std::vector<std::string>& given,
                         const std::vector<std::string>& bundles, const Environment& env);

/// The flag names of the table, in its order; `serve` takes them all.
std::vector<std::string> ServeFlagNames();

/// How two effective settings differ, each entry "key = value" with the new value.
struct SettingsChange {
  std::vector<std::string> changed;       ///< keys a reload puts in place
  std::vector<std::string> need_restart;  ///< keys the running service keeps as they were
};

/// What changed from `before` to `after` (both from ResolveArgs).
SettingsChange CompareSettings(const Args& before, const Args& after);

}  // namespace tamrix::service
