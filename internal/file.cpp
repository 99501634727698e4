#include "internal/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace tamrix {

namespace {

// A descriptor that is closed when it goes, on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// read(2) until `size` bytes are in or the file ends; the count read, or -1 with errno set.
ssize_t ReadFully(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Error ReadCappedFileInto(const std::filesystem::path& path, size_t max_size,
                         const std::function<char*(size_t)>& buffer, mode_t* mode) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Error(errnoReason(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error(errnoReason(errno));
  if (S_ISDIR(st.st_mode)) return Error(errnoReason(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  const auto size = static_cast<size_t>(st.st_size);
  if (size > max_size) return Error("larger than " + SizeText(max_size));
  if (mode) *mode = st.st_mode;

  char* out = buffer(size);
  if (out == nullptr && size > 0) return Error("out of memory");
  ssize_t got = ReadFully(fd.get(), out, size);
  if (got < 0) return Error(errnoReason(errno));
  // One byte more tells a file that grew after fstat from one that ends where it said.
  char extra;
  ssize_t more = ReadFully(fd.get(), &extra, 1);
  if (more < 0) return Error(errnoReason(errno));
  if (static_cast<size_t>(got) != size || more != 0)
    return Error("the file changed while it was read");
  return Error();
}

Result<std::string> ReadCappedFile(const std::filesystem::path& path, size_t max_size,
                                   mode_t* mode) {
  std::string data;
  Error err = ReadCappedFileInto(
      path, max_size,
      [&data](size_t size) -> char* {
        try {
          data.resize(size);
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
        return data.data();
      },
      mode);
  if (err) return err;
  return data;
}

}  // namespace tamrix
