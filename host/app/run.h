// One invocation of mzhost, as a library: the program's main() only hands its arguments over,
// so that a test can run a whole invocation in-process.
//
// mzhost plays the host application for the clustering plug-in on the command line. It reads
// the run (NIfTI) and the protocol before the plug-in starts, so that an unreadable input ends
// the host with status 2 and one clear line, then loads the plug-in, answers its dialogs from
// the options and writes the saved maps as NIfTI with their centre time courses and choices.
#pragma once

#include <string>
#include <vector>

namespace mzhost {

// Runs mzhost with `argv` (the program's name first, as main() receives it; `mzhost bids ...`
// included) and returns its exit status: 0 completed, 1 ended early by the plug-in, 2 a bad
// input, option or output.
int runMzhost(const std::vector<std::string>& argv);

}  // namespace mzhost
