// Sequential reading of a gzip file's uncompressed bytes, faster than zlib's reader.
//
// GzipInput opens a gzip file and hands out its uncompressed bytes in order: read() fills a
// buffer, skip() passes bytes over. It inflates with the ISA-L inflater in a stream, a few
// hundred kilobytes of compressed input at a time, so it never holds the whole file or its
// uncompressed data, and every member's CRC-32 and length are checked against its trailer.
// Like zlib's reader it reads members one after another, and treats bytes after a member
// that do not start another gzip member as the end of the data.
//
// A read that stops short means the end of the data or damage; failed() tells which, and
// problem() says what went wrong in a few words. Not thread-safe; one reader per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mzhost {

class GzipInput {
 public:
  GzipInput();
  ~GzipInput();
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;

  // Opens `path`; false (with problem()) when it cannot be opened or is not a gzip file.
  bool open(const std::string& path);
  // Opens `path` when it is a gzip file and passes over its first `offset` uncompressed bytes;
  // false when it is not one or they cannot be read.
  bool openAt(const std::string& path, std::uint64_t offset);

  // Up to `bytes` uncompressed bytes into `buffer`; returns how many. Fewer than asked: the
  // data ended (failed() false) or is damaged (failed() true).
  std::size_t read(void* buffer, std::size_t bytes);

  // Passes over `bytes` uncompressed bytes; false when the data ends or fails before.
  bool skip(std::uint64_t bytes);

  bool failed() const;
  const std::string& problem() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the file at `path` starts with the gzip magic bytes.
bool isGzipFile(const std::string& path);

}  // namespace mzhost
