// The exit status of mzhost, for every command (a run, a sweep, `mzhost bids`), as
// docs/mzhost.md lists it: 0 every run completed, 1 the plug-in ended a run early, 2 a bad input,
// option or output (one line on standard error says which), with nothing written.
#pragma once

namespace mzhost {

constexpr int kCompleted = 0;
constexpr int kEndedEarly = 1;
constexpr int kHostError = 2;

}  // namespace mzhost
