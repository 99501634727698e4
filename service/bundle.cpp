#include "service/bundle.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "service/dotenv_reader.hpp"
#include "service/shell_word.hpp"

namespace tamrix::service {

namespace {

constexpr size_t kMaxFileSize = 1 << 20;

// Reads the whole file with read(2) so that the only copy of its bytes is the one returned,
// which the caller wipes. `mode` gets the mode of the file read.
Result<std::string> ReadSecretFile(const std::filesystem::path& path, mode_t& mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errnoReason(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    return Error(S_ISDIR(st.st_mode) ? "is a directory" : err ? errnoReason(err) : "not a file");
  }
  mode = st.st_mode;
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    return Error("file is larger than 1 MiB");
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      WipeString(data);
      return Error(errnoReason(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  ::close(fd);
  return data;
}

// A warning, not a refusal: the values may have been in reach of others for long already, and
// a packaged service reads its bundles through a group (0640).
std::string AccessWarning(const std::filesystem::path& path, mode_t mode) {
  if ((mode & (S_IROTH | S_IWOTH)) == 0) return "";
  const char* how = (mode & S_IROTH) ? "readable by others: any user of this machine can read"
                                     : "writable by others: any user of this machine can change";
  return "bundle file " + path.string() + " is " + how + " its values; run: chmod o-rwx " +
         ShellWord(path.string());
}

}  // namespace

std::string BundleId(std::string_view name) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  char hex[2 * 16 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, 16);
  return hex;
}

Result<Bundle> LoadBundle(const std::filesystem::path& path) {
  mode_t mode = 0;
  Result<std::string> text = ReadSecretFile(path, mode);
  if (!text) return Error::Wrap(path.string(), text.take_error());
  Result<DotEnv> env = ParseDotEnv(*text);
  WipeString(text.value());
  if (!env) return Error::Wrap(path.string(), env.take_error());

  Bundle b;
  b.name = path.stem().string();
  b.id = BundleId(b.name);
  b.path = path;
  b.names = std::move(env->names);
  b.values = std::move(env->values);
  b.warning = AccessWarning(path, mode);
  return b;
}

Result<std::vector<std::filesystem::path>> ExpandBundlePaths(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::filesystem::path> found;
    std::filesystem::directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      std::error_code type_ec;
      if (p.extension() == ".env" && it->is_regular_file(type_ec)) found.push_back(p);
    }
    if (ec) return Error(path.string() + ": " + errnoReason(ec.value()));
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

Result<std::vector<Bundle>> LoadBundles(const std::vector<std::filesystem::path>& given) {
  Result<std::vector<std::filesystem::path>> paths = ExpandBundlePaths(given);
  if (!paths) return paths.take_error();
  std::vector<Bundle> bundles;
  bundles.reserve(paths->size());
  for (const auto& path : *paths) {
    Result<Bundle> b = LoadBundle(path);
    if (!b) return b.take_error();
    for (const auto& other : bundles) {
      if (other.name == b->name) {
        return Error("two bundles named \"" + b->name + "\": " + other.path.string() + " and " +
                     path.string());
      }
    }
    bundles.push_back(std::move(b.value()));
  }
  return bundles;
}

const Bundle* ResolveBundle(const std::vector<Bundle>& bundles, std::string_view key) {
  if (bundles.empty()) return nullptr;
  if (key.empty()) return &bundles.front();
  for (const auto& b : bundles)
    if (b.id == key) return &b;
  for (const auto& b : bundles)
    if (b.name == key) return &b;
  return nullptr;
}

}  // namespace tamrix::service
