/*
 * Wraps temporary folders and whole-file reading and writing for the tests, with TempDir tying a
 * folder's life to a scope.
 */
#include "support/test_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_files {

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  return pattern;
}

void removeTree(const std::string& dir) {
  // Taking an error code keeps remove_all from throwing on a file system error, as destructors
  // call this.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TempDir::TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {}

TempDir::~TempDir() { removeTree(path_); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a" and an empty text no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

}  // namespace test_files
