// TempDir: a fresh directory under the system's temporary folder, removed with its content
// when the object goes. Tests put every file they make below one of these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quil::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes bytes to a file below the directory (parents created) and gives its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace quil::test
