// Sequential reading of a gzip file's uncompressed bytes, faster than zlib's reader where the
// build has ISA-L.
//
// GzipInput opens a gzip file and hands out its uncompressed bytes in order: read() fills a
// buffer, skip() passes bytes over. It inflates with ISA-L's inflater (zlib's in a build
// without ISA-L) in a stream, a few hundred kilobytes of compressed input at a time, so it
// never holds the whole file or its uncompressed data, and every member's CRC-32 and length
// are checked against its trailer.
// Like zlib's reader it reads members one after another, and treats bytes after a member
// that do not start another gzip member as the end of the data.
//
// A read that stops short means the end of the data or damage; failed() tells which, and
// problem() says what went wrong in a few words. Not thread-safe; one reader per file.
//
// writeGzipFile writes byte ranges, in order, as one gzip member compressed with ISA-L's
// deflater (zlib's at level 1 without ISA-L): several times faster than zlib's default level,
// for a file a little larger. The gzip header carries no name and no time, so the same bytes
// always give the same file from one build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// One range of bytes to be written.
struct ByteRange {
  const void* data = nullptr;
  std::size_t size = 0;
};

// Writes `pieces` to `path` (created or truncated) as one gzip member; false with `problem`:
// the system's reason when the file cannot be created, "writing failed (disk full?)" after.
bool writeGzipFile(const std::string& path, const std::vector<ByteRange>& pieces,
                   std::string& problem);

// Whether the file at `path` starts with the gzip magic bytes.
bool isGzipFile(const std::string& path);

}  // namespace mzhost
