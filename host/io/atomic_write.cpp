#include "atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace mzhost {

namespace {

// ---- The temporaries a signal removes --------------------------------------------------------
//
// A fixed table that the handler can read without allocating: a slot's path is in place before
// `used` is set, and `used` is cleared before the path is released. Paths are allocated when
// registered (never in the handler), so that a sweep of many runs fits.

constexpr int kSlots = 16384;
volatile sig_atomic_t outputsInPlace = 0;  // a set has been renamed into place
struct Slot {
  volatile sig_atomic_t used = 0;
  char* path = nullptr;
};
Slot slots[kSlots];

// Gives the slot that now lists `path`, or -1 when all are taken or the copy cannot be allocated.
// begin holds signals off around it, so the handler does not meet a slot half filled.
int registerTemporary(const std::string& path) {
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used) continue;
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    std::free(slots[i].path);
    slots[i].path = copy;
    slots[i].used = 1;
    return i;
  }
  return -1;
}

void unregisterTemporary(int slot) {
  if (slot >= 0) slots[slot].used = 0;  // the path is released when the slot is taken again
}

void writeAll(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Runs in signal context, so it keeps to unlink, write and _exit, which are async-signal-safe;
// _exit also skips destructors and exit handlers. SIGTERM (15) gives status 143.
extern "C" void removeTemporariesAndExit(int signal) {
  for (Slot& slot : slots)
    if (slot.used) ::unlink(slot.path);
  // Built by hand because stdio formatting is not allowed in a handler: 15 gives "15", while 2
  // gives "02" and is printed from its second digit.
  char number[4] = {static_cast<char>('0' + signal / 10 % 10), static_cast<char>('0' + signal % 10),
                    '\0', '\0'};
  writeAll(2, "\nmzhost: interrupted by signal ");
  writeAll(2, signal >= 10 ? number : number + 1);
  writeAll(2,
           outputsInPlace ? "; the outputs were already in place\n" : "; no output was written\n");
  ::_exit(128 + signal);
}

// Holds SIGINT and SIGTERM off while it lives (a pending one arrives afterwards).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  // Puts back the saved mask instead of unblocking both, so a signal blocked earlier stays
  // blocked.
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

void testPause() {
  const char* ms = std::getenv("MZHOST_TEST_WRITING_PAUSE_MS");
  if (ms == nullptr) return;
  const long value = std::strtol(ms, nullptr, 10);
  if (value <= 0) return;
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the time left in `pause`, so an
  // interrupted sleep goes on with the rest.
  timespec pause{value / 1000, (value % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A path the system resolves to something else each time (stdout, a descriptor): only a
// stream output may name it, and it is written in place.
bool systemPath(const std::string& path) {
  return startsWith(path, "/dev/") || startsWith(path, "/proc/");
}

bool endsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// Whether an existing target of `use` is written in place rather than replaced.
bool writtenInPlace(const std::string& path, OutputUse use) {
  struct stat st;
  if (use != OutputUse::Stream || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || systemPath(path);
}

// The mode bits are tested as well because access lets a privileged user write even to a 0444
// file.
bool readOnly(const std::string& path, const struct stat& st) {
  return ::access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0;
}

bool checkFolder(const std::string& path, std::string& reason) {
  const std::string folder = folderOf(path);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    reason = cannotWrite(path, "its folder '" + folder + "' does not exist");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = cannotWrite(path, "'" + folder + "' is not a folder");
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    reason = cannotWrite(path, "its folder '" + folder + "' is not writable");
    return false;
  }
  return true;
}

// Pipes opened for writing while being checked, kept open for the write itself. A pipe is
// opened once: closing the descriptor of the check would hand its reader an end of file, and
// the reader would leave before the real write, which would then wait for ever.
std::vector<std::pair<std::string, int>>& heldPipes() {
  static std::vector<std::pair<std::string, int>> pipes;
  return pipes;
}

int heldPipe(const std::string& path) {
  for (const auto& held : heldPipes())
    if (held.first == path) return held.second;
  return -1;
}

// A stream target that is not a regular file: a writable character device, or a pipe with a
// reader (opening one without a reader would wait for ever).
bool checkStreamTarget(const std::string& path, const struct stat& st, std::string& reason) {
  if (S_ISFIFO(st.st_mode)) {
    if (heldPipe(path) >= 0) return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      reason = cannotWrite(path, errno == ENXIO ? "it is a pipe that no one reads"
                                                : std::string(std::strerror(errno)));
      return false;
    }
    // Written with blocking writes, as a reader takes them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    heldPipes().emplace_back(path, fd);
    return true;
  }
  if (S_ISCHR(st.st_mode) || S_ISREG(st.st_mode)) {
    if (::access(path.c_str(), W_OK) == 0) return true;
    reason = cannotWrite(path, std::strerror(errno));
    return false;
  }
  reason = cannotWrite(path, "it is not a regular file, a device or a pipe");
  return false;
}

// write may take only part of the text, so each round goes on from `done`. On false, errno holds
// the cause for the caller's message; a zero count sets none, hence EIO.
bool writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Best effort: a failure to open or flush is ignored. A read-only descriptor is enough for fsync,
// which lets commit use this for folders too.
void syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Exclusive advisory locks on folders, taken in one order (device, inode) so that two runs
// sharing folders cannot wait for each other.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<std::string>& folders) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, int>> open;
    for (const std::string& folder : folders) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (fd < 0) continue;
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        continue;
      }
      const auto id = std::make_pair(st.st_dev, st.st_ino);
      // A folder holding several targets is locked through one descriptor. flock ties the lock to
      // the open file description, so a second descriptor on the same folder would wait for ever
      // for the first.
      const bool known =
          std::any_of(open.begin(), open.end(), [&](const auto& o) { return o.first == id; });
      if (known)
        ::close(fd);
      else
        open.emplace_back(id, fd);
    }
    std::sort(open.begin(), open.end());
    for (const auto& o : open) {
      while (::flock(o.second, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds_.push_back(o.second);
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) ::close(fd);  // closing releases the lock
  }

 private:
  std::vector<int> fds_;
};

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

}  // namespace

std::string cannotWrite(const std::string& path, const std::string& problem) {
  return "cannot write '" + path + "': " + problem;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool checkNotAnInput(const std::string& target, const std::vector<std::string>& inputs,
                     std::string& reason) {
  for (const std::string& input : inputs) {
    // Comparing names catches a target that does not exist yet, for which sameFile is false;
    // sameFile catches links and other spellings of one path.
    if (!input.empty() && (target == input || sameFile(target, input))) {
      reason = cannotWrite(target, "it is an input of this run ('" + input + "')");
      return false;
    }
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool checkOutputTarget(const std::string& path, OutputUse use, bool replaceReadOnly,
                       std::string& reason) {
  if (path.empty()) {
    reason = "an output has no file name";
    return false;
  }
  if (endsWithSlash(path)) {
    reason = cannotWrite(path, "it names a folder, not a file");
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENAMETOOLONG) {
      reason = cannotWrite(path, "its name is longer than the file system allows");
      return false;
    }
    // A missing file is no problem in itself, and with ENOTDIR a parent is not a folder;
    // checkFolder words the reason for that.
    if (errno != ENOENT && errno != ENOTDIR) {
      reason = cannotWrite(path, std::strerror(errno));
      return false;
    }
    if (use == OutputUse::File && systemPath(path)) {
      reason = cannotWrite(path, "it lies among the system's devices");
      return false;
    }
    return checkFolder(path, reason);
  }
  if (S_ISDIR(st.st_mode)) {
    reason = cannotWrite(path, "it is a folder");
    return false;
  }
  if (writtenInPlace(path, use)) return checkStreamTarget(path, st, reason);
  if (!S_ISREG(st.st_mode) || systemPath(path)) {
    reason = cannotWrite(path, "it is not a regular file");
    return false;
  }
  if (!replaceReadOnly && readOnly(path, st)) {
    reason = cannotWrite(path, "it is read-only (--replace-read-only replaces it)");
    return false;
  }
  return checkFolder(path, reason);
}

int openForWriting(const std::string& path) {
  std::vector<std::pair<std::string, int>>& pipes = heldPipes();
  for (auto held = pipes.begin(); held != pipes.end(); ++held) {
    if (held->first != path) continue;
    const int fd = held->second;
    pipes.erase(held);
    return fd;
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

std::FILE* openForAppending(const std::string& path) {
  const int fd = openForWriting(path);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

// Adds one entry on true; on false it adds none and leaves `writePath` alone. The temporary is
// already closed on return, so the caller opens it by name.
bool OutputSet::begin(const std::string& target, OutputUse use, std::string& writePath,
                      std::string& reason) {
  Entry entry;
  entry.target = target;
  if (writtenInPlace(target, use)) {
    writePath = target;
    entries_.push_back(entry);
    return true;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    entry.keepMode = true;
    entry.mode = st.st_mode & 07777;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
  }
  // A short name in the target's folder, so that a long target name still leaves room for it
  // and the rename stays within one file system.
  static unsigned counter = 0;
  const std::string folder = folderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        folder + "/.mzhost" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    SignalsHeld held;
    // Listed before the file exists, with signals held for both steps, so no signal can fall
    // between creating the file and listing it.
    const int slot = registerTemporary(name);
    if (slot < 0) {
      reason = cannotWrite(target, "too many outputs in one run");
      return false;
    }
    // O_EXCL refuses a name already taken, and the loop then tries the next number. The umask cuts
    // 0666, and a new target keeps the result, as commit sets modes only for replaced files.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      entry.temporary = name;
      entry.slot = slot;
      entries_.push_back(entry);
      writePath = name;
      return true;
    }
    unregisterTemporary(slot);
    if (errno != EEXIST) {
      reason = cannotWrite(target, std::strerror(errno));
      return false;
    }
  }
  reason = cannotWrite(target, "no free temporary name beside it");
  return false;
}

bool OutputSet::writeText(const std::string& target, const std::string& text, OutputUse use,
                          std::string& reason) {
  std::string path;
  if (!begin(target, use, path, reason)) return false;
  const int fd = openForWriting(path);
  if (fd < 0) {
    reason = cannotWrite(target, std::strerror(errno));
    return false;
  }
  const bool written = writeWhole(fd, text);
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    reason = cannotWrite(target, std::strerror(written ? errno : writeError));
    return false;
  }
  return true;
}

// Renames already made are not undone when a later one fails. Either way the set ends up empty,
// but its announcements stay.
bool OutputSet::commit(std::string& reason) {
  std::vector<std::string> folders;
  for (Entry& e : entries_) {
    if (e.temporary.empty()) continue;
    // The contents are flushed before the rename, lest a crash leave the target's name on an empty
    // or partial file.
    syncFile(e.temporary);
    if (e.keepMode) {
      ::chmod(e.temporary.c_str(), static_cast<mode_t>(e.mode));
      // Only a privileged process may give a file away; otherwise the file stays ours.
      if (::chown(e.temporary.c_str(), static_cast<uid_t>(e.uid), static_cast<gid_t>(e.gid)) != 0) {
      }
    }
    folders.push_back(folderOf(e.target));
  }
  testPause();
  // The locks come before the hold on signals: waiting for another run can take long, and a signal
  // must still be able to end it.
  FolderLocks locks(folders);
  SignalsHeld held;
  std::vector<std::string> replaced;
  bool ok = true;
  for (Entry& e : entries_) {
    if (e.temporary.empty()) continue;
    if (::rename(e.temporary.c_str(), e.target.c_str()) != 0) {
      reason = cannotWrite(e.target, std::strerror(errno)) +
               (replaced.empty() ? "; no output was replaced"
                                 : "; these outputs are new: " + quotedList(replaced));
      ok = false;
      break;
    }
    unregisterTemporary(e.slot);
    e.temporary.clear();
    replaced.push_back(e.target);
    testPause();
  }
  // A rename changes the folder, so the folder is flushed to make the new name outlast a crash.
  for (const std::string& folder : folders) syncFile(folder);
  discard();
  if (ok && !replaced.empty()) outputsInPlace = 1;  // said by a signal that comes after
  return ok;
}

// A second call finds no entries, so the destructor may follow a commit or an explicit discard.
// Files are unlinked before their slots are given up, so a signal in between meets at worst a
// missing file.
void OutputSet::discard() {
  for (Entry& e : entries_) {
    if (e.temporary.empty()) continue;
    ::unlink(e.temporary.c_str());
    unregisterTemporary(e.slot);
    e.temporary.clear();
  }
  entries_.clear();
}

// Takes out the first entry with exactly this name, or does nothing when there is none. What was
// already written in place stays written.
void OutputSet::drop(const std::string& target) {
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (e->target != target) continue;
    if (!e->temporary.empty()) ::unlink(e->temporary.c_str());
    unregisterTemporary(e->slot);
    entries_.erase(e);
    return;
  }
}

std::vector<std::string> OutputSet::targets() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.target);
  return out;
}

void installSignalCleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = removeTemporariesAndExit;
  sigemptyset(&action.sa_mask);
  // Each handler holds off the other signal as well, so a second one cannot interrupt the removal.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace mzhost
