#pragma once
// Reading a whole file of bounded size: bundles, age identities, TLS files, configuration.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/errors.hpp"

namespace tamrix {

/// Reads the whole regular file at `path` into the memory that `buffer(size)` gives for the
/// file's size, or refuses it: one larger than `max_size` bytes is never read, nor a directory,
/// a FIFO or a device (opening does not wait on them). `buffer` returns null when it cannot
/// give the memory. `mode`, when given, gets the file's mode. Errors carry the reason alone
/// ("no such file or directory", "is a directory", "larger than 1 MiB"); the caller names the
/// file.
[[nodiscard]] Error ReadCappedFileInto(const std::filesystem::path& path, size_t max_size,
                                       const std::function<char*(size_t)>& buffer,
                                       mode_t* mode = nullptr);

/// The whole regular file at `path` as a string, as ReadCappedFileInto reads it.
Result<std::string> ReadCappedFile(const std::filesystem::path& path, size_t max_size,
                                   mode_t* mode = nullptr);

}  // namespace tamrix
