// The gzip reader and writer. Inflating is most of the time it takes to read a compressed
// run; ISA-L inflates the same stream in about half of zlib's time, so it is used where the
// build found it (MZ_HAVE_ISAL), and zlib's inflater and deflater otherwise. Both read in a
// stream, so the memory they need does not grow with the file (a whole-buffer inflater would
// hold the uncompressed run once more beside the samples it is transposed into), and both give
// the same uncompressed bytes; only the compressed bytes written differ between the two.
#include "gzip_input.h"

#include <fcntl.h>
#include <unistd.h>
#if MZ_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mzhost {

namespace {

constexpr std::size_t kInputBytes = std::size_t{256} << 10;
constexpr unsigned char kMagic0 = 0x1f, kMagic1 = 0x8b;

// What one step of an inflater did.
enum class Step { kGoing, kChecksumFails, kDamaged, kNoMemory };

#if MZ_HAVE_ISAL

// ISA-L's inflater over the input the reader hands it, one gzip member at a time.
class Inflater {
 public:
  Inflater() {
    isal_inflate_init(&state_);
    state_.avail_in = 0;
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  unsigned char* nextIn() const { return state_.next_in; }
  std::uint32_t availIn() const { return state_.avail_in; }
  void setInput(unsigned char* next, std::uint32_t avail) {
    state_.next_in = next;
    state_.avail_in = avail;
  }
  // A new member from the unread input.
  void startMember() {
    unsigned char* next = state_.next_in;
    const std::uint32_t avail = state_.avail_in;
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;
    setInput(next, avail);
  }
  bool memberFinished() const { return state_.block_state == ISAL_BLOCK_FINISH; }
  // Inflates into out[0, room); `produced` bytes were written.
  Step inflate(unsigned char* out, std::uint32_t room, std::uint32_t& produced) {
    state_.next_out = out;
    state_.avail_out = room;
    const int status = isal_inflate(&state_);
    produced = room - state_.avail_out;
    if (status == ISAL_INCORRECT_CHECKSUM) return Step::kChecksumFails;
    return status < 0 ? Step::kDamaged : Step::kGoing;
  }

 private:
  inflate_state state_;
};

#else

// zlib's inflater over the input the reader hands it, one gzip member at a time (a window of
// 16 + 15 bits takes a gzip header and trailer and nothing else).
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  unsigned char* nextIn() const { return stream_.next_in; }
  std::uint32_t availIn() const { return stream_.avail_in; }
  void setInput(unsigned char* next, std::uint32_t avail) {
    stream_.next_in = next;
    stream_.avail_in = avail;
  }
  // A new member from the unread input (a reset keeps the input where it is).
  void startMember() {
    if (ready_) inflateReset(&stream_);
    finished_ = false;
  }
  bool memberFinished() const { return finished_; }
  // Inflates into out[0, room); `produced` bytes were written.
  Step inflate(unsigned char* out, std::uint32_t room, std::uint32_t& produced) {
    produced = 0;
    if (!ready_) return Step::kNoMemory;
    stream_.next_out = out;
    stream_.avail_out = room;
    const int status = ::inflate(&stream_, Z_NO_FLUSH);
    produced = room - stream_.avail_out;
    switch (status) {
      case Z_OK:
      case Z_BUF_ERROR:  // no step possible now: the reader tells why
        return Step::kGoing;
      case Z_STREAM_END:
        finished_ = true;
        return Step::kGoing;
      case Z_MEM_ERROR:
        return Step::kNoMemory;
      case Z_DATA_ERROR:
        // zlib names a failed trailer "incorrect data check" (CRC-32) or "... length check".
        if (stream_.msg && std::strstr(stream_.msg, "incorrect") &&
            std::strstr(stream_.msg, "check"))
          return Step::kChecksumFails;
        return Step::kDamaged;
      default:
        return Step::kDamaged;
    }
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool finished_ = false;
};

#endif

}  // namespace

struct GzipInput::State {
  int fd = -1;
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputBytes);
  Inflater inflater;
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
    const std::size_t kept = inflater.availIn();
    if (kept > 0 && inflater.nextIn() != input.data())
      std::memmove(input.data(), inflater.nextIn(), kept);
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
    inflater.setInput(input.data(), static_cast<std::uint32_t>(filled));
    return true;
  }

  // After a member: another one follows when the next bytes are the gzip magic; anything else
  // (nothing, or trailing bytes) ends the data, as zlib's reader has it.
  void nextMemberOrEnd() {
    if (inflater.availIn() < 2 && !atEndOfFile && !refill()) return;
    if (inflater.availIn() >= 2 && inflater.nextIn()[0] == kMagic0 &&
        inflater.nextIn()[1] == kMagic1)
      inflater.startMember();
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
  if (!s.refill()) return false;
  if (s.inflater.availIn() < 2 || s.inflater.nextIn()[0] != kMagic0 ||
      s.inflater.nextIn()[1] != kMagic1) {
    s.fail("not a gzip file");
    return false;
  }
  s.inflater.startMember();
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
    if (s.inflater.memberFinished()) {
      s.nextMemberOrEnd();
      continue;
    }
    if (s.inflater.availIn() == 0 && !s.atEndOfFile) {
      if (!s.refill()) break;
      continue;
    }
    // Both inflaters count in 32 bits: hand them at most 1 GiB of output at a time.
    const std::size_t room = std::min<std::size_t>(bytes - done, std::size_t{1} << 30);
    const std::uint32_t inputBefore = s.inflater.availIn();
    std::uint32_t produced = 0;
    const Step step = s.inflater.inflate(out + done, static_cast<std::uint32_t>(room), produced);
    done += produced;
    if (step == Step::kChecksumFails)
      s.fail("the compressed data fails its checksum");
    else if (step == Step::kNoMemory)
      s.fail("not enough memory to inflate the compressed data");
    else if (step == Step::kDamaged)
      s.fail("the compressed data is damaged");
    else if (produced == 0 && s.inflater.availIn() == inputBefore && !s.inflater.memberFinished())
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

#if MZ_HAVE_ISAL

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

#else

bool writeGzipFile(const std::string& path, const std::vector<ByteRange>& pieces,
                   std::string& problem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    problem = std::strerror(errno);
    return false;
  }
  // Level 1, as with ISA-L: the maps are mostly zeros outside the brain. A window of 16 + 15
  // bits writes a gzip header with no name and no time, so the same bytes give the same file.
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd);
    problem = "not enough memory to compress";
    return false;
  }
  std::vector<unsigned char> output(kInputBytes);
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
      stream.avail_in = static_cast<uInt>(now);
      const int flush = last && now == left ? Z_FINISH : Z_NO_FLUSH;
      int status = Z_OK;
      do {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR) {
          ok = false;
          break;
        }
        ok = writeAll(fd, output.data(), output.size() - stream.avail_out);
      } while (ok && (stream.avail_in > 0 || (flush == Z_FINISH && status != Z_STREAM_END)));
      next += now;
      left -= now;
    } while (ok && left > 0);
  }
  deflateEnd(&stream);
  if (::close(fd) != 0) ok = false;
  if (!ok) problem = "writing failed (disk full?)";
  return ok;
}

#endif

bool isGzipFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const bool gzip = ::read(fd, magic, 2) == 2 && magic[0] == kMagic0 && magic[1] == kMagic1;
  ::close(fd);
  return gzip;
}

}  // namespace mzhost
