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

#include <nifti2_io.h>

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

// Opens the data file of `image` (its iname) when it is a gzip file, and passes over the bytes
// before the data (iname_offset). False when the data file is not compressed or cannot be
// read this way: the caller then reads it through the NIfTI library.
bool openCompressedData(const nifti_image& image, GzipInput& input);

// What nifti_read_buffer does, over `input`: `bytes` bytes of data into `buffer`, swapped to
// this machine's byte order and with non-finite floats set to 0 as that function sets them.
// Returns `bytes`, or -1 when fewer could be read.
std::int64_t readNiftiData(GzipInput& input, void* buffer, std::int64_t bytes,
                           const nifti_image& image);

}  // namespace mzhost
