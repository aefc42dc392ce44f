// Files and folders for tests: a temporary folder of a test's own (the suites run in parallel,
// so no two tests may share one), and a file's whole content in and out as a string.
//
// makeTempDir makes a new folder under the system's temporary folder, its name `prefix`
// followed by six random characters, and throws std::runtime_error when it cannot; the caller
// removes it with removeTree, or lets a TempDir own it. readFile gives "" for a file that
// cannot be read; writeFile replaces the file's content with `bytes` as they are.
#pragma once

#include <string>
#include <vector>

namespace test_files {

std::string makeTempDir(const std::string& prefix);
// Removes `dir` with everything in it; quiet when there is nothing to remove.
void removeTree(const std::string& dir);

// A folder made by makeTempDir and removed with its contents when this goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// The lines of `text` without their line ends; a last line without one counts.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace test_files
