// What the host's readers ask of an input file before they read it, and the one way they read
// a text file.
//
// checkInputFile: the path names a regular file that this process may open for reading. A
// folder, a pipe, a socket or a device is refused before anything opens it, so that a pipe
// with no writer cannot block the host and a device cannot feed it without end. Symbolic
// links are followed.
//
// readTextLines: the lines of a text input (events, protocols, sidecars), within bounds: at
// most kTextFileLimit bytes in all and kTextLineLimit bytes on one line. A UTF-8 byte-order mark
// at the start is skipped, and a line ends at "\n", "\r\n" or a lone "\r", so that files written
// on any system read alike. The line ends are not part of the lines.
//
// readTextFile: the whole text of such an input, within kTextFileLimit bytes, the byte-order
// mark skipped and the line ends as they are.
//
// All return false with `reason` set to one line, "cannot read 'FILE': problem".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mzhost {

constexpr std::size_t kTextFileLimit = std::size_t{64} << 20;  // 64 MB
constexpr std::size_t kTextLineLimit = std::size_t{1} << 20;   // 1 MB

bool checkInputFile(const std::string& path, std::string& reason);

bool readTextFile(const std::string& path, std::string& text, std::string& reason);

bool readTextLines(const std::string& path, std::vector<std::string>& lines, std::string& reason);

// "cannot read 'FILE': problem", the first words of every reader's reason.
std::string cannotRead(const std::string& path, const std::string& problem);

}  // namespace mzhost
