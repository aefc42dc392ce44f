// `mzhost bids BIDS_DIR OUT_DIR participant|group [--participant-label L ...] [--task NAME]
// [run options]`, the command line of a BIDS App.
//
// participant: every run sub-<L>[/ses-*]/func/*_bold.nii[.gz] of the chosen participants (all
// without --participant-label) and task is clustered on its own, one after the other, each in
// a child mzhost (`--bold RUN --derivatives OUT_DIR --batch` and the run options), so that one
// process holds one run; one line per run says how it ended. --report and --cleaned-run are
// given without a name: each run writes them under BIDS names among its derivatives. Options
// that cannot apply per run (--info, --version, --trace, ...), run options mzhost would refuse
// and labels that name no participant are refused before any run. SIGINT, SIGTERM and SIGHUP
// are passed on to the child under way; the parent waits for it, starts no other run and ends
// by the same signal. Afterwards OUT_DIR/sub-<L>.html and OUT_DIR/index.html link every run's
// outputs (made anew from the derivatives on disk; the group level adds its report). With
// --list-runs nothing runs: each run's path and its probseg derivative are printed,
// tab-separated, one run a line (the workflow engines read this). The exit status is the worst
// of the runs'.
//
// group: every participant's derivatives under OUT_DIR are read back and OUT_DIR/group/ gets
// the group report (report.html), the matching (matching.tsv) and group.json
// (group_report.h).
//
// Labels and task names must be letters and digits; anything else is refused (exit 2).
#pragma once

#include <string>
#include <vector>

namespace mzhost {

int runBidsApp(const std::vector<std::string>& args, const std::string& version);

}  // namespace mzhost
