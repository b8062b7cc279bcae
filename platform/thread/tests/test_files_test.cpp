// What a test reads of its processes' files: whole files, as far as they go, and nothing but an
// empty text where a read fails (a stream would throw from inside its iterator).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(TestFiles, ReadsWhatThereIsAndNeverThrows) {
  const fs::path folder = fs::temp_directory_path() / ("test-files-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string text(20000, 'x');
  std::ofstream(folder / "file") << text;
  struct Case {
    std::string path;
    std::string read;
    bool whole;
  } cases[] = {
      {(folder / "file").string(), text, true},
      {(folder / "missing").string(), "", false},
      {folder.string(), "", false},  // opens, and every read fails (EISDIR)
  };
  for (const Case& c : cases) {
    bool whole = !c.whole;
    std::string read;
    EXPECT_NO_THROW(read = win::ReadWhole(c.path, &whole)) << c.path;
    EXPECT_EQ(read, c.read) << c.path;
    EXPECT_EQ(whole, c.whole) << c.path;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
