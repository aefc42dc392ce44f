// The readers under fuzzing take file names, so each fuzz input is written to a file of a
// chosen name in a folder of this process's own, made on first use under the system's
// temporary folder and removed with its files when the process exits normally.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzing {

class InputFolder {
 public:
  static InputFolder& get() {
    static InputFolder folder;
    return folder;
  }

  // The path `name` has in the folder.
  std::string path(const char* name) const { return path_ + "/" + name; }

  // Writes `size` bytes to `name` in the folder, replacing what was there; returns its path.
  std::string write(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = path_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();  // the harness cannot go on without its file
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
    return path;
  }

 private:
  InputFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mz_fuzz_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~InputFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path_;
};

// The readers promise to print nothing. While one lives, the C library's standard error
// stream goes to a scratch file; anything found there when it ends is shown and the input is
// reported as a crash (unless `enforced` is false: then it is dropped). The sanitizers write
// their reports to the descriptor directly, so they are not caught here.
class SilenceCheck {
 public:
  explicit SilenceCheck(bool enforced = true)
      : enforced_(enforced), saved_(stderr), capture_(std::tmpfile()) {
    if (capture_ == nullptr) std::abort();
    stderr = capture_;
  }
  ~SilenceCheck() {
    stderr = saved_;
    std::fflush(capture_);
    const long written = std::ftell(capture_);
    if (written > 0 && enforced_) {
      std::rewind(capture_);
      std::fputs("a reader printed on standard error:\n", stderr);
      char buffer[512];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, capture_)) > 0)
        std::fwrite(buffer, 1, n, stderr);
      std::abort();
    }
    std::fclose(capture_);
  }
  SilenceCheck(const SilenceCheck&) = delete;
  SilenceCheck& operator=(const SilenceCheck&) = delete;

 private:
  bool enforced_;
  std::FILE* saved_;
  std::FILE* capture_;
};

}  // namespace fuzzing
