/*
 * Tests the capped file reader on files made in a temporary directory: the size cap at and past
 * its limit, refusals with their reason-only messages, and the variant that reads into memory the
 * caller gives.
 */
#include "internal/file.hpp"

#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;

TEST(CappedFile, ReadsUpToTheCapAndRefusesWhatItCannotRead) {
  test::TempDir dir;
  constexpr size_t kCap = 8;
  dir.Write("at-cap", std::string(kCap, 'a'));
  dir.Write("past-cap", std::string(kCap + 1, 'b'));
  dir.Write("empty", "");
  fs::create_directory(dir.path() / "folder");
  // The FIFO has no writer; since the reader opens without blocking, this case returns at once and
  // is refused as not a regular file.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string content;  // when read
    std::string error;    // when refused
  } cases[] = {
      {"at-cap", std::string(kCap, 'a'), ""},
      {"empty", "", ""},
      {"past-cap", "", "larger than 8 bytes"},
      {"folder", "", "is a directory"},
      {"missing", "", "no such file or directory"},
      // Opening must not wait for a writer.
      {"fifo", "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadCappedFile(dir.path() / c.name, kCap);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CappedFile, CapsInMebibytesReadAsSuch) {
  test::TempDir dir;
  // One byte past a cap of 1048576, which divides evenly by a mebibyte, so the message names the
  // cap as 1 MiB.
  const fs::path big = dir.Write("big", std::string((1 << 20) + 1, 'x'));
  Result<std::string> got = ReadCappedFile(big, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "larger than 1 MiB");
}

TEST(CappedFile, GivesTheModeAndFillsTheCallersMemory) {
  test::TempDir dir;
  const fs::path path = dir.Write("secret", "KEY=value\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::string block(64, '\0');
  size_t asked = 0;
  mode_t mode = 0;
  Error err = ReadCappedFileInto(
      path, 64,
      [&](size_t size) {
        asked = size;
        return block.data();
      },
      &mode);
  ASSERT_FALSE(err) << err.message();
  // The buffer is asked for exactly the file's size, 10 bytes for this content.
  EXPECT_EQ(asked, 10u);
  EXPECT_EQ(block.substr(0, asked), "KEY=value\n");
  // st_mode also holds the file type bits, so only the permission bits are compared.
  EXPECT_EQ(mode & 0777, 0640u);

  err = ReadCappedFileInto(path, 64, [](size_t) -> char* { return nullptr; });
  EXPECT_EQ(err.message(), "out of memory");
}

}  // namespace
}  // namespace tamrix
