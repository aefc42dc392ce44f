/*
 * Keeps one terminal row in step with the busy state and the latest log line. The public methods
 * and the helper thread's tick() take mutex_ and leave the screen to drawLocked(), clearLocked()
 * and leaveRowLocked(), which expect it to be held already. shown_ mirrors what stands on the row:
 * when it is empty there is nothing to clear, and text equal to it is not written again. Callbacks
 * given to logLine() and aside() run under that mutex, which is not recursive, so they must not
 * call the same ProgressLine.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace mzhost {

namespace {

constexpr const char* kClear = "\r\033[K";

// write() may take only part of the text, so the loop goes on from where it stopped; a signal that
// interrupts it (EINTR) just repeats the call.
void writeAll(int descriptor, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(descriptor, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal gone away: the line is only decoration
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int terminalWidth(int descriptor) {
  struct winsize size;
  if (ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// One line of plain text: control bytes become blanks, surrounding blanks go.
std::string oneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// At most `columns` characters, cut before a character rather than inside one of UTF-8.
std::string cutTo(const std::string& text, std::size_t columns) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut falls only on a lead byte. With
    // columns = 2, "aéb" (4 bytes) counts a and é, skips é's second byte and stops at b, returning
    // the first 3 bytes, "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == columns) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace

std::string elapsedText(double seconds) {
  // Zero, negative and NaN input give "0:00". 3723.9 s is cut to 3723: h = 1, m = 62 % 60 = 2, s =
  // 3, so "1:02:03".
  const long total = seconds > 0 ? static_cast<long>(seconds) : 0;
  const long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buffer[32];
  if (h > 0)
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", h, m, s);
  else
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", m, s);
  return buffer;
}

bool progressWanted(int descriptor) {
  if (isatty(descriptor) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

ProgressLine::ProgressLine(ProgressOptions options) : options_(std::move(options)) {
  // Started in the body, once the members are initialised, since tick() uses the mutex and the
  // flags at once.
  if (options_.enabled && options_.tickSeconds > 0) helper_ = std::thread([this] { tick(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    clearLocked();
  }
  // stopping_ was set under the mutex, so the helper either sees it or is already waiting and gets
  // this wake-up. The join must follow the unlock: the helper needs the mutex to leave its wait.
  wake_.notify_all();
  if (helper_.joinable()) helper_.join();
}

double ProgressLine::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ProgressLine::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto interval = std::chrono::duration<double>(options_.tickSeconds);
  while (!stopping_) {
    // The mutex is free during the wait. A spurious wake-up only draws early.
    wake_.wait_for(lock, interval);
    if (!stopping_) drawLocked();
  }
}

bool ProgressLine::typedAhead() const {
  if (options_.inputDescriptor < 0) return false;
  int waiting = 0;
  return ioctl(options_.inputDescriptor, FIONREAD, &waiting) == 0 && waiting > 0;
}

void ProgressLine::drawLocked() {
  if (!options_.enabled || !busy_ || paused_ || stopping_ || leftRow_) return;
  if (typedAhead()) {
    leaveRowLocked();
    return;
  }
  std::string text = "mzhost: " + elapsedText(now() - busySince_);
  if (!latest_.empty()) text += "  " + latest_;
  const int width = options_.width > 0 ? options_.width : terminalWidth(options_.descriptor);
  // One column short of the width: a full line would move the cursor to the next.
  text = cutTo(text, width > 1 ? static_cast<std::size_t>(width - 1) : 1);
  if (text == shown_) return;
  writeAll(options_.descriptor, kClear + text);
  shown_ = text;
}

void ProgressLine::leaveRowLocked() {
  // The echo of the typed answer shares the row: keep it on screen and go on below it.
  if (!shown_.empty()) writeAll(options_.descriptor, "\n");
  shown_.clear();
  leftRow_ = true;
}

void ProgressLine::clearLocked() {
  if (shown_.empty()) return;
  if (typedAhead()) {
    leaveRowLocked();
    return;
  }
  writeAll(options_.descriptor, kClear);
  shown_.clear();
}

void ProgressLine::busyShown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!busy_) {
    busy_ = true;
    busySince_ = now();
  }
  drawLocked();
}

void ProgressLine::busyStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  // latest_ is kept, so the next busy spell starts with the last log line.
  busy_ = false;
  clearLocked();
}

void ProgressLine::logLine(const std::string& text, const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
  if (write) write();
  const std::string line = oneLine(text);
  if (!line.empty()) latest_ = line;
  drawLocked();
}

void ProgressLine::aside(const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
  if (write) write();
  drawLocked();
}

// Pauses do not nest: one resume() ends them, however many came before.
void ProgressLine::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = true;
  clearLocked();
}

void ProgressLine::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = false;
  // If typed bytes still wait, drawLocked() sets this again and draws nothing.
  leftRow_ = false;
  drawLocked();
}

std::string ProgressLine::shownText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

}  // namespace mzhost
