/*
 * Loads a text input whole, within a size limit, and cuts it into lines within a length limit.
 * readTextLines builds on readTextFile, which first runs checkInputFile and then repeats the
 * file-type test on the open descriptor. Failures are reported as one line built by cannotRead,
 * and a failed readTextLines leaves its list of lines empty.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mzhost {

namespace {

// What a file that is not a regular file is, in the user's words.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a pipe, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

// Shifting by 20 divides by 1048576 and rounds down, so the figure is exact only for whole
// multiples.
std::string megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// Splits `text` at "\n", "\r\n" and lone "\r"; false at the first line longer than the limit,
// with its 1-based number in `longLine`.
bool splitLines(const std::string& text, std::vector<std::string>& lines, std::size_t& longLine) {
  std::size_t start = 0;
  const std::size_t n = text.size();
  while (start < n) {
    std::size_t end = start;
    while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
    // The limit counts bytes without the line end; a line of exactly the limit passes.
    if (end - start > kTextLineLimit) {
      longLine = lines.size() + 1;
      return false;
    }
    lines.emplace_back(text, start, end - start);
    // Steps onto the "\n" of a "\r\n" pair so that the two end one line, not two.
    if (end < n && text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ++end;
    // Blank lines are kept, which keeps line numbers true: "a\n\nb" gives three lines. A line end
    // at the very end of the text adds no empty line.
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cannotRead(const std::string& path, const std::string& problem) {
  return "cannot read '" + path + "': " + problem;
}

bool checkInputFile(const std::string& path, std::string& reason) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file is accepted, and it does not open the
  // file, so a pipe cannot block here.
  if (::stat(path.c_str(), &info) != 0) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = cannotRead(path, kindOf(info.st_mode));
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  return true;
}

bool readTextFile(const std::string& path, std::string& text, std::string& reason) {
  text.clear();
  if (!checkInputFile(path, reason)) return false;
  // Opened without blocking, and checked again on the open descriptor: the name may have been
  // replaced by a pipe since the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    reason = cannotRead(path, "it is not a regular file");
    return false;
  }
  char buffer[65536];
  // A file already over the limit is refused before any of it is read.
  bool tooLarge = static_cast<std::uint64_t>(info.st_size) > kTextFileLimit, failed = false;
  while (!tooLarge) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    // The size from fstat may be out of date if the file grows meanwhile, so the limit is also
    // applied to the bytes actually read.
    if (text.size() + static_cast<std::size_t>(got) > kTextFileLimit) {
      tooLarge = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Saved before close, which may overwrite errno.
  const int readErrno = errno;
  ::close(fd);
  if (failed) {
    reason = cannotRead(path, std::string("read error: ") + std::strerror(readErrno));
    return false;
  }
  if (tooLarge) {
    reason =
        cannotRead(path, "larger than the " + megabytes(kTextFileLimit) + " a text input may hold");
    return false;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // the UTF-8 byte-order mark
  return true;
}

bool readTextLines(const std::string& path, std::vector<std::string>& lines, std::string& reason) {
  lines.clear();
  std::string text;
  if (!readTextFile(path, text, reason)) return false;
  std::size_t longLine = 0;
  if (!splitLines(text, lines, longLine)) {
    // splitLines leaves the lines before the long one in place; they are removed so that no
    // partial result gets out.
    lines.clear();
    reason = cannotRead(path, "line " + std::to_string(longLine) + " is longer than the " +
                                  megabytes(kTextLineLimit) + " a line may hold");
    return false;
  }
  return true;
}

}  // namespace mzhost
