/*
 * Reads real files through base::read_file and compares either the exact bytes or the text of the
 * error. A helper object gives a test its own temporary directory, creates files in it and removes
 * the lot when the test ends. One table covers contents, the size limit and bad paths; two further
 * tests take a file whose reported size is zero and one without read permission.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Owns the directory: a copy would remove it in its destructor while the other object still used
// it, so copying is deleted.
class Files {
 public:
  Files() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/file-test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& contents) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(ReadFile, WholeContentsOrTheSystemsReason) {
  Files files;
  std::string binary("a\0b\r\n\xff", 6);
  std::string large(200000, 'x');  // more than one read
  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    // An empty string here is a success, as for the empty file, so absence has to be a state of
    // its own.
    std::optional<std::string> contents;  // absent: an error
    std::string error;
  };
  // The limit is inclusive: six bytes pass a limit of 6 and seven do not.
  const Case cases[] = {
      {"a good file, bytes as they are", files.write("good", binary), base::max_file_size, binary, ""},
      {"an empty file", files.write("empty", ""), base::max_file_size, std::string(), ""},
      {"longer than one read", files.write("large", large), base::max_file_size, large, ""},
      {"exactly at the limit", files.write("six", "123456"), 6, std::string("123456"), ""},
      {"one byte over the limit", files.write("seven", "1234567"), 6, std::nullopt, "the file is larger than 6 bytes"},
      {"a missing file", files.path("missing"), base::max_file_size, std::nullopt, "No such file or directory"},
      {"a directory", files.dir(), base::max_file_size, std::nullopt, "Is a directory"},
      {"below something that is no directory", files.path("good") + "/x", base::max_file_size, std::nullopt,
       "Not a directory"},
      {"an empty path", "", base::max_file_size, std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto got = base::read_file(c.path, c.limit);
    if (c.contents) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.contents) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(ReadFile, ReadsPastTheSizeTheSystemReports) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // Guards the premise: a reader that trusted this size would return nothing.
  ASSERT_EQ(st.st_size, 0);
  const auto got = base::read_file("/proc/self/status");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->starts_with("Name:")) << *got;
}

TEST(ReadFile, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads a file of mode 000 all the same";
  Files files;
  const std::string path = files.write("locked", "secret");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const auto got = base::read_file(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Permission denied");
}

}  // namespace
