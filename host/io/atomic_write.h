// Writing outputs so that nothing half-written, mixed or misplaced is ever left behind.
//
// checkOutputTarget looks at one target before any work: it must not name a folder, its
// folder must exist and be writable, an existing file must be a regular file (or, for a
// stream output such as a report, a device or pipe that is then written in place), and a
// read-only file is refused unless the caller allows replacing it.
//
// An OutputSet holds the outputs of one invocation. begin() creates an empty temporary file
// with a short name in the target's folder (or hands back the target itself when it is written
// in place); the caller writes it; commit() renames every temporary over its target, under an
// advisory lock on each target folder so that two runs never mix their files, with signals held
// off so that the set is renamed whole. A replaced file keeps its mode (and owner, where the
// process may set it); a symlink target is replaced, never written through. discard() (and the
// destructor) removes every temporary not yet renamed. While a set is alive, SIGINT and SIGTERM
// remove its temporaries and end the process with status 128 + signal (installSignalCleanup).
//
// A test hook: with MZHOST_TEST_WRITING_PAUSE_MS set, commit() pauses that long once all
// temporaries are written (signals live) and again after each rename (under the locks), so
// that tests can interrupt a run or race a second one at the writing stage.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mzhost {

// "cannot write 'PATH': PROBLEM", the one form of every output error.
std::string cannotWrite(const std::string& path, const std::string& problem);

// Two names denote one existing file (device and inode, through symlinks).
bool sameFile(const std::string& a, const std::string& b);

// True when `target` is none of `inputs` (by name, or as the same file under another name);
// otherwise false, with the reason that names the input. Empty inputs are passed over.
bool checkNotAnInput(const std::string& target, const std::vector<std::string>& inputs,
                     std::string& reason);

// The folder a path lies in: "." for a bare name, "/" for a name in the root.
std::string folderOf(const std::string& path);

// How an existing non-regular target is treated: a File output refuses it, a Stream output
// (report, trace) is written in place.
enum class OutputUse { File, Stream };

bool checkOutputTarget(const std::string& path, OutputUse use, bool replaceReadOnly,
                       std::string& reason);

// Opens a path that begin() handed out for writing, at its end: a pipe the target check
// opened is not opened again but handed over (the check keeps it open, so that its reader
// stays for the write). -1 / null with errno set when it cannot be opened.
int openForWriting(const std::string& path);
std::FILE* openForAppending(const std::string& path);

class OutputSet {
 public:
  OutputSet() = default;
  ~OutputSet() { discard(); }
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Starts the output `target`: `writePath` is the fresh temporary to write (or the target
  // itself, written in place). False with the reason (naming the target).
  bool begin(const std::string& target, OutputUse use, std::string& writePath, std::string& reason);
  // begin(), then writes `text` whole; false with the reason.
  bool writeText(const std::string& target, const std::string& text, OutputUse use,
                 std::string& reason);
  // Renames every temporary into place. When a rename fails the reason names the target and
  // the outputs that were already replaced; the temporaries left are removed.
  bool commit(std::string& reason);
  void discard();
  // Gives up one output begun (its temporary is removed).
  void drop(const std::string& target);

  // The targets begun, in order.
  std::vector<std::string> targets() const;

  // Lines to say once the set is in place ("wrote the maps to ..."), kept in order.
  void announce(const std::string& line) { announcements_.push_back(line); }
  const std::vector<std::string>& announcements() const { return announcements_; }

 private:
  struct Entry {
    std::string target, temporary;  // temporary empty: written in place
    int slot = -1;                  // its place in the signal handler's list
    bool keepMode = false;
    unsigned mode = 0;
    long long uid = -1, gid = -1;
  };
  std::vector<Entry> entries_;
  std::vector<std::string> announcements_;
};

// Installs the SIGINT and SIGTERM handlers that remove the live temporaries (once per
// process; idempotent).
void installSignalCleanup();

}  // namespace mzhost
