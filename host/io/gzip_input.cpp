// The gzip reader over ISA-L's streaming inflater. Inflating is most of the time it takes to
// read a compressed run; ISA-L inflates the same stream in about half of zlib's time, and in
// a stream, so the memory it needs does not grow with the file (a whole-buffer inflater would
// hold the uncompressed run once more beside the samples it is transposed into).
#include "gzip_input.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mzhost {

namespace {

constexpr std::size_t kInputBytes = std::size_t{256} << 10;
constexpr unsigned char kMagic0 = 0x1f, kMagic1 = 0x8b;

}  // namespace

struct GzipInput::State {
  int fd = -1;
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputBytes);
  inflate_state inflater;
  bool atEndOfFile = false;  // the file has no more compressed bytes
  bool ended = false;        // the data has ended (or failed)
  bool failed = false;
  std::string problem;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void fail(const std::string& what) {
    failed = true;
    ended = true;
    problem = what;
  }

  // Moves the unread input to the front and reads more after it; false on a read error.
  bool refill() {
    const std::size_t kept = inflater.avail_in;
    if (kept > 0 && inflater.next_in != input.data())
      std::memmove(input.data(), inflater.next_in, kept);
    std::size_t filled = kept;
    while (filled < input.size() && !atEndOfFile) {
      const ssize_t got = ::read(fd, input.data() + filled, input.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        fail(std::string("cannot read the compressed data: ") + std::strerror(errno));
        return false;
      }
      if (got == 0) atEndOfFile = true;
      filled += static_cast<std::size_t>(got);
    }
    inflater.next_in = input.data();
    inflater.avail_in = static_cast<std::uint32_t>(filled);
    return true;
  }

  void startMember() {
    unsigned char* next = inflater.next_in;
    const std::uint32_t avail = inflater.avail_in;
    isal_inflate_init(&inflater);
    inflater.crc_flag = ISAL_GZIP;
    inflater.next_in = next;
    inflater.avail_in = avail;
  }

  // After a member: another one follows when the next bytes are the gzip magic; anything else
  // (nothing, or trailing bytes) ends the data, as zlib's reader has it.
  void nextMemberOrEnd() {
    if (inflater.avail_in < 2 && !atEndOfFile && !refill()) return;
    if (inflater.avail_in >= 2 && inflater.next_in[0] == kMagic0 && inflater.next_in[1] == kMagic1)
      startMember();
    else
      ended = true;
  }
};

GzipInput::GzipInput() : state_(std::make_unique<State>()) {}
GzipInput::~GzipInput() = default;

bool GzipInput::open(const std::string& path) {
  State& s = *state_;
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) {
    s.fail(std::strerror(errno));
    return false;
  }
  isal_inflate_init(&s.inflater);
  s.inflater.avail_in = 0;
  if (!s.refill()) return false;
  if (s.inflater.avail_in < 2 || s.inflater.next_in[0] != kMagic0 ||
      s.inflater.next_in[1] != kMagic1) {
    s.fail("not a gzip file");
    return false;
  }
  s.startMember();
  return true;
}

bool GzipInput::openAt(const std::string& path, std::uint64_t offset) {
  return isGzipFile(path) && open(path) && skip(offset);
}

std::size_t GzipInput::read(void* buffer, std::size_t bytes) {
  State& s = *state_;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < bytes && !s.ended) {
    if (s.inflater.block_state == ISAL_BLOCK_FINISH) {
      s.nextMemberOrEnd();
      continue;
    }
    if (s.inflater.avail_in == 0 && !s.atEndOfFile) {
      if (!s.refill()) break;
      continue;
    }
    // The inflater counts in 32 bits: hand it at most 1 GiB of output at a time.
    const std::size_t room = std::min<std::size_t>(bytes - done, std::size_t{1} << 30);
    const std::uint32_t inputBefore = s.inflater.avail_in;
    s.inflater.next_out = out + done;
    s.inflater.avail_out = static_cast<std::uint32_t>(room);
    const int status = isal_inflate(&s.inflater);
    const std::size_t produced = room - s.inflater.avail_out;
    done += produced;
    if (status == ISAL_INCORRECT_CHECKSUM)
      s.fail("the compressed data fails its checksum");
    else if (status < 0)
      s.fail("the compressed data is damaged");
    else if (produced == 0 && s.inflater.avail_in == inputBefore &&
             s.inflater.block_state != ISAL_BLOCK_FINISH)
      // No step forward: the input is used up with the member unfinished.
      s.fail(s.atEndOfFile ? "the compressed data ends early" : "the compressed data is damaged");
  }
  return done;
}

bool GzipInput::skip(std::uint64_t bytes) {
  std::vector<unsigned char> sink(std::min<std::uint64_t>(bytes, std::uint64_t{1} << 16));
  while (bytes > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sink.size()));
    if (read(sink.data(), want) != want) return false;
    bytes -= want;
  }
  return true;
}

bool GzipInput::failed() const { return state_->failed; }
const std::string& GzipInput::problem() const { return state_->problem; }

namespace {

// Writes all of `bytes`; false on an error.
bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool writeGzipFile(const std::string& path, const std::vector<ByteRange>& pieces,
                   std::string& problem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    problem = std::strerror(errno);
    return false;
  }
  // Level 1: the maps are mostly zeros outside the brain, which every level packs alike.
  std::vector<unsigned char> levelBuffer(ISAL_DEF_LVL1_DEFAULT);
  std::vector<unsigned char> output(kInputBytes);
  isal_zstream stream;
  isal_deflate_init(&stream);
  stream.level = 1;
  stream.level_buf = levelBuffer.data();
  stream.level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
  stream.gzip_flag = IGZIP_GZIP;
  stream.flush = NO_FLUSH;
  // No piece at all still makes a member, of nothing.
  const std::vector<ByteRange> nothing(1);
  const std::vector<ByteRange>& ranges = pieces.empty() ? nothing : pieces;
  bool ok = true;
  for (std::size_t i = 0; ok && i < ranges.size(); ++i) {
    const bool last = i + 1 == ranges.size();
    const unsigned char* next = static_cast<const unsigned char*>(ranges[i].data);
    std::size_t left = ranges[i].size;
    // The stream takes at most 4 GiB at a time.
    do {
      const std::size_t now = std::min<std::size_t>(left, std::uint32_t{1} << 30);
      stream.next_in = const_cast<unsigned char*>(next);
      stream.avail_in = static_cast<std::uint32_t>(now);
      stream.end_of_stream = last && now == left ? 1 : 0;
      do {
        stream.next_out = output.data();
        stream.avail_out = static_cast<std::uint32_t>(output.size());
        if (isal_deflate(&stream) != COMP_OK) {
          ok = false;
          break;
        }
        ok = writeAll(fd, output.data(), output.size() - stream.avail_out);
      } while (ok && (stream.avail_in > 0 ||
                      (stream.end_of_stream && stream.internal_state.state != ZSTATE_END)));
      next += now;
      left -= now;
    } while (ok && left > 0);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) problem = "writing failed (disk full?)";
  return ok;
}

bool isGzipFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const bool gzip = ::read(fd, magic, 2) == 2 && magic[0] == kMagic0 && magic[1] == kMagic1;
  ::close(fd);
  return gzip;
}

}  // namespace mzhost
