#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>

#include "host_api.h"
#include "option_table.h"
#include "print.h"
#include "text.h"

namespace mzhost {

namespace {

// The end pointer must reach the end of the text, so "12x" and "3.5" are refused rather than read
// as 12 and 3. Parsing goes through long long so that a value such as 3000000000 is caught by the
// INT_MIN and INT_MAX test before the cast. On failure value keeps what it held.
bool parseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error left standing
  // here would make a good number look bad.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool parseUnsigned(const std::string& text, unsigned int& value) {
  // A sign is refused before the conversion because strtoull accepts a minus and wraps the result:
  // -18446744073709551615 would come back as 1 and pass for a seed.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno != 0 || v > UINT_MAX) return false;
  value = static_cast<unsigned int>(v);
  return true;
}

// Accepts a text only when strtod consumes all of it without a range error and the result is
// finite, so "inf", "nan" and "1e999" are refused. Unlike parseInt, it writes value even when it
// returns false, so a caller must not use the number after a failure.
bool parseReal(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

bool parseVersion(const std::string& text, HostVersion& version) {
  const std::size_t a = text.find('.');
  const std::size_t b = a == std::string::npos ? a : text.find('.', a + 1);
  if (b == std::string::npos) return false;
  return parseInt(text.substr(0, a), version.major) &&
         parseInt(text.substr(a + 1, b - a - 1), version.minor) &&
         parseInt(text.substr(b + 1), version.patch);
}

// The longest path a file dialog can hand the plug-in.
constexpr std::size_t kLongestPath = kHostPathBufferSize - 1;

// An empty path is refused here because the code that answers the dialogs reads an empty path as
// "option not given". Length is counted in bytes, so a name with multi-byte characters reaches the
// limit sooner than its visible length suggests.
bool pathFits(const std::string& option, const std::string& path, std::string& reason) {
  if (path.empty()) {
    reason = option + " needs a file name";
    return false;
  }
  if (path.size() > kLongestPath) {
    reason = option + ": the path has " + std::to_string(path.size()) +
             " characters, the plug-in takes at most " + std::to_string(kLongestPath);
    return false;
  }
  return true;
}

// A closed range a numeric option must lie in; a value outside it is refused with a reason that
// names the range. Unbounded by default.
struct Range {
  // HUGE_VAL is infinity on the usual floating-point types, so a default range holds every finite
  // number.
  double minimum = -HUGE_VAL, maximum = HUGE_VAL;
  // Both ends belong to the range, so 1 and 10 pass for Range{1, 10}. A NaN fails both comparisons
  // and is outside.
  bool holds(double v) const { return v >= minimum && v <= maximum; }
  bool bounded() const { return minimum > -HUGE_VAL || maximum < HUGE_VAL; }
};

// A range's bound as the user wrote it: whole numbers in full, others to six digits.
std::string numberText(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return significant(v, 6);
}

// " from A to B" for a bounded range, "" otherwise.
std::string rangeText(const Range& range) {
  // An unbounded range adds nothing to the message, so wholeNumber can append this text without a
  // test of its own.
  if (!range.bounded()) return "";
  return " from " + numberText(range.minimum) + " to " + numberText(range.maximum);
}

// Builds the apply function of a plain switch. The member pointer is captured by value, so the
// returned function stays usable for as long as the table lives, and giving the switch twice has
// the same effect as giving it once.
Apply flag(bool CommandLine::*field) {
  return [field](const std::string&, const std::string&, CommandLine& line, std::string&) {
    line.*field = true;
    return true;
  };
}

// A file handed to the plug-in through a file dialog: it must fit the dialog's buffer.
Apply dialogPath(std::string CommandLine::*field) {
  // Stores the text as typed. For --mask the words auto and epi go the same way, so nothing at
  // this point tells them apart from a file name. A repeated option replaces the earlier path.
  return [field](const std::string& option, const std::string& v, CommandLine& line,
                 std::string& reason) {
    if (!pathFits(option, v, reason)) return false;
    line.*field = v;
    return true;
  };
}

// A file the host itself opens.
Apply hostPath(std::string CommandLine::*field) {
  // These paths do not pass through the plug-in's dialog buffer, so unlike dialogPath there is no
  // length limit, just the test that a name was given.
  return [field](const std::string& option, const std::string& v, CommandLine& line,
                 std::string& reason) {
    if (v.empty()) {
      reason = option + " needs a file name";
      return false;
    }
    line.*field = v;
    return true;
  };
}

// A file name that may be left out: then `inDerivatives` is set, for --derivatives to name it.
Apply pathOrDerivatives(std::string CommandLine::*field, bool CommandLine::*inDerivatives) {
  return [field, inDerivatives](const std::string&, const std::string& v, CommandLine& line,
                                std::string&) {
    if (v.empty())
      line.*inDerivatives = true;
    else
      line.*field = v;
    return true;
  };
}

// A whole number, `what` saying what it counts ("a whole number of volumes").
Apply wholeNumber(std::optional<int> CommandLine::*field, const char* what, Range range = {}) {
  // The lambda keeps the pointer what, not a copy of its text, so callers have to pass a string
  // literal or something else that outlives the table. Text that is no number and a number out of
  // range share one message: --pre 12 gives "--pre needs a whole number of volumes from 1 to 10,
  // not '12'".
  return [field, what, range](const std::string& option, const std::string& v, CommandLine& line,
                              std::string& reason) {
    int n = 0;
    if (!parseInt(v, n) || !range.holds(n)) {
      reason = option + " needs " + what + rangeText(range) + ", not '" + v + "'";
      return false;
    }
    line.*field = n;
    return true;
  };
}

// The value stays text because it may be a condition's name or its number, which cannot be told
// apart without the protocol. CommandLineAnswers is handed the resulting number separately,
// through its constructor.
bool applyCondition(const std::string&, const std::string& v, CommandLine& line,
                    std::string& reason) {
  if (v.empty()) {
    reason = "--condition needs a condition name or number";
    return false;
  }
  line.condition = v;
  return true;
}

// Zero is refused along with negative numbers, since onsets in seconds are divided by this value
// to become volumes.
bool applyTr(const std::string&, const std::string& v, CommandLine& line, std::string& reason) {
  double tr = 0;
  if (!parseReal(v, tr) || !(tr > 0)) {
    reason = "--tr needs a positive number of seconds, not '" + v + "'";
    return false;
  }
  line.trSeconds = tr;
  return true;
}

bool applyPca(const std::string&, const std::string& v, CommandLine& line, std::string& reason) {
  // Set before the value is looked at, and for "none" too. It separates "no PCA, as asked" from
  // "nothing said about PCA": the first answers the question with no, the second leaves it open to
  // a person.
  line.pcaGiven = true;
  double share = 0;
  if (v == "none") {
    line.pca = PcaChoice::None;
  } else if (startsWith(v, "number:") && parseInt(v.substr(7), line.pcaComponents)) {
    line.pca = PcaChoice::Number;
    if (line.pcaComponents < 1) {
      reason =
          "--pca number:K needs K of 1 or more (up to the number of features), not '" + v + "'";
      return false;
    }
  } else if (startsWith(v, "share:") && parseReal(v.substr(6), share)) {
    line.pca = PcaChoice::Share;
    line.pcaShare = static_cast<float>(share);
    // The limits are tested on the double, not on the float already stored. 100.000001 rounds to
    // 100 as a float and would slip through there, but is refused here.
    if (!(share >= 85 && share <= 100)) {
      reason =
          "--pca share:P needs P from 85 to 100 (per cent of the summed singular values), "
          "not '" +
          v + "'";
      return false;
    }
  } else {
    reason = "--pca needs none, number:K or share:P, not '" + v + "'";
    return false;
  }
  return true;
}

bool applyClusters(const std::string&, const std::string& v, CommandLine& line,
                   std::string& reason) {
  int c = 0, last = 0;
  const std::size_t dash = v.find('-', 1);
  if (dash != std::string::npos && parseInt(v.substr(0, dash), c) &&
      parseInt(v.substr(dash + 1), last)) {
    // A sweep: a range that the dialog's rule would clamp would repeat runs, so it is refused
    // instead.
    if (c < 1 || last < c) {
      reason = "--clusters A-B needs 1 <= A <= B, not '" + v + "'";
      return false;
    }
    if (last > kLargestSweepTop) {
      reason = "--clusters A-B: a sweep goes up to " + std::to_string(kLargestSweepTop) +
               " clusters at most, not '" + v + "'";
      return false;
    }
    line.clustersLast = last;
  } else if (parseInt(v, c)) {
    line.clustersLast.reset();
    if (c < 1) {
      reason =
          "--clusters needs a whole number from 1 to the number of used voxels, not '" + v + "'";
      return false;
    }
  } else {
    reason = "--clusters needs a whole number, not '" + v + "', or a range A-B";
    return false;
  }
  line.clusters = c;
  return true;
}

// The value is parsed as unsigned because the upper half of the range, above 2147483647, does not
// fit an int, which rules out wholeNumber for this option.
bool applySeed(const std::string&, const std::string& v, CommandLine& line, std::string& reason) {
  unsigned int seed = 0;
  if (!parseUnsigned(v, seed)) {
    reason =
        "--seed needs a whole number from 0 to " + std::to_string(UINT_MAX) + ", not '" + v + "'";
    return false;
  }
  line.seed = seed;
  return true;
}

// The number and auto exclude each other, so each branch clears what the other sets and the last
// --fuzzifier given decides. The lower limit is strict because fuzzy c-means uses the exponent
// 1/(m - 1), which has no value at m = 1; 3 itself is accepted.
bool applyFuzzifier(const std::string&, const std::string& v, CommandLine& line,
                    std::string& reason) {
  double m = 0;
  if (v == "auto") {
    line.fuzzifierAuto = true;
    line.fuzzifier.reset();
    return true;
  }
  if (!parseReal(v, m) || !(m > 1.0 && m <= 3.0)) {
    reason = "--fuzzifier needs a number above 1 and at most 3, or auto, not '" + v + "'";
    return false;
  }
  line.fuzzifier = m;
  line.fuzzifierAuto = false;
  return true;
}

bool applyPcaSolver(const std::string&, const std::string& v, CommandLine& line,
                    std::string& reason) {
  if (v == "svdcmp") {
    line.pcaSolver = kPcaSolverSvdcmp;
  } else if (v == "covariance") {
    line.pcaSolver = kPcaSolverCovariance;
  } else {
    reason = "--pca-solver needs svdcmp or covariance, not '" + v + "'";
    return false;
  }
  return true;
}

bool applyHostVersion(const std::string&, const std::string& v, CommandLine& line,
                      std::string& reason) {
  if (!parseVersion(v, line.hostVersion)) {
    reason = "--host-version needs X.Y.Z (three whole numbers), not '" + v + "'";
    return false;
  }
  return true;
}

bool applyBold(const std::string& option, const std::string& v, CommandLine& line,
               std::string& reason) {
  if (!pathFits(option, v, reason)) return false;
  line.vtcPath = v;
  // parseCommandLine tests this mark once all arguments are read: it allows --derivatives, and it
  // lets the event options stand without --events.
  line.bids = true;
  return true;
}

// Written out rather than built with wholeNumber because the target lies inside the nested
// cleaning settings, which a pointer to a CommandLine member of type optional int cannot reach.
// The length of the run is not known while parsing, so no upper limit is tested.
bool applySkipVolumes(const std::string&, const std::string& v, CommandLine& line,
                      std::string& reason) {
  int n = 0;
  if (!parseInt(v, n) || n < 0) {
    reason = "--skip-volumes needs a whole number of volumes from 0, not '" + v + "'";
    return false;
  }
  line.cleaning.skipVolumes = n;
  return true;
}

// The field's general-linear-model tools filter at 128 s by default.
constexpr double kDefaultHighPassSeconds = 128;

bool applyHighPass(const std::string&, const std::string& v, CommandLine& line,
                   std::string& reason) {
  double seconds = kDefaultHighPassSeconds;
  // An empty value comes from --high-pass standing alone or from "--high-pass=", and leaves the
  // 128 seconds in place. Otherwise parseReal overwrites seconds, and zero or a negative period is
  // refused.
  if (!v.empty() && (!parseReal(v, seconds) || !(seconds > 0))) {
    reason = "--high-pass needs a positive cut-off period in seconds, not '" + v + "'";
    return false;
  }
  line.cleaning.highPassSeconds = seconds;
  return true;
}

bool applyConfounds(const std::string& option, const std::string& v, CommandLine& line,
                    std::string& reason) {
  // An empty path has to be refused, as parseCommandLine takes an empty confoundsPath to mean that
  // --confounds was not given.
  if (v.empty()) {
    reason = option + " needs a file name or auto";
    return false;
  }
  line.cleaning.confoundsPath = v;
  return true;
}

// Splits the value at commas and adds the names to those already collected, so repeating the
// option extends the list instead of replacing it. For "csf,trans_*" the first comma is at 3,
// giving "csf"; the search resumes at 4, finds no comma, and the rest, "trans_*", is the last
// name. Patterns are kept as written and not expanded here.
bool applyConfound(const std::string&, const std::string& v, CommandLine& line,
                   std::string& reason) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = v.find(',', start);
    const std::string name = v.substr(start, comma == std::string::npos ? comma : comma - start);
    // Catches an empty value, a doubled comma and a trailing one: after "csf," start equals the
    // length, for which substr is still valid and returns an empty text.
    if (name.empty()) {
      reason = "--confound needs column names (NAME or NAME,NAME,...), not '" + v + "'";
      return false;
    }
    line.cleaning.confoundPatterns.push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The rows of each group of options, in the order --help and the man page list them: data, one
// row per option, each reading on its own.
std::vector<OptionRow> inputRows() {
  using L = CommandLine;
  return {
      {Group::Input,
       "--vtc",
       nullptr,
       true,
       false,
       {{"", "FILE",
         "The run to cluster: a 4-D NIfTI-1 or NIfTI-2 image (.nii or .nii.gz), a CIFTI-2 "
         "dense time series (.dtseries.nii) or a GIFTI time series (.func.gii), whose "
         "grayordinates or vertices are clustered. Voxels whose "
         "time course has a mean of exactly 0 are never clustered. Without it the plug-in's file "
         "question is asked at a terminal, and otherwise cancelled: the run ends."}},
       dialogPath(&L::vtcPath)},
      {Group::Input,
       "--mask",
       nullptr,
       true,
       false,
       {{"", "FILE",
         "Answers yes to the mask question: a 3-D NIfTI image on the run's grid, non-zero "
         "inside (for a surface run, a .dscalar.nii of its brain models or a .gii of one value "
         "per vertex). A mask that cannot be read, or that does not fit the run's grid and space, "
         "ends the run before it starts (exit 2)."},
        {"auto", "",
         "With --bold: the run's *_desc-brain_mask.nii.gz beside it (a file named auto is "
         "written ./auto)."},
        {"epi", "",
         "A brain mask computed from the run itself: the mean image thresholded at the valley "
         "of its histogram, its largest 26-connected component, holes filled."}},
       dialogPath(&L::maskPath)},
      {Group::Input,
       "--events",
       nullptr,
       true,
       false,
       {{"", "FILE",
         "Answers yes to event-related averaging and names the protocol: a BIDS events.tsv "
         "(tab-separated, with the columns onset, duration and optionally trial_type; onsets in "
         "seconds become start volumes round(onset / TR) + 1), or a protocol text in volumes "
         "counted from 1 (\"NAME: V1 V2 ...\" per line)."}},
       dialogPath(&L::eventsPath)},
      {Group::Input,
       "--pre",
       nullptr,
       true,
       true,
       {{"", "N",
         "Volumes before each onset that open the averaging window and, with the onset volume, "
         "form its baseline (1 to 10, default 2)."}},
       wholeNumber(&L::pre, "a whole number of volumes", Range{1, 10})},
      {Group::Input,
       "--post",
       nullptr,
       true,
       true,
       {{"", "N", "Volumes after each onset that close the window (1 to 20, default 8)."}},
       wholeNumber(&L::post, "a whole number of volumes", Range{1, 20})},
      {Group::Input,
       "--condition",
       nullptr,
       true,
       true,
       {{"", "NAME|N", "The condition to average, by name or by number (default: number 2)."}},
       applyCondition},
      {Group::Input,
       "--tr",
       nullptr,
       true,
       false,
       {{"", "SECONDS",
         "The repetition time that turns onsets in seconds into volumes and sets the cosine "
         "drift basis of --high-pass, instead of the run's header (or, with --bold, its "
         "sidecar)."}},
       applyTr}};
}

std::vector<OptionRow> studyRows() {
  using L = CommandLine;
  return {
      {Group::Study,
       "--bold",
       nullptr,
       true,
       false,
       {{"", "FILE",
         "The run, named as BIDS (sub-01_task-faces_bold.nii.gz): as --vtc, and what the options "
         "leave open is found beside it: the TR from its sidecar's RepetitionTime, the events "
         "from sub-01_task-faces_events.tsv, the mask and confounds table for auto. Each file "
         "found is named on standard error; two files that fit equally well are refused."}},
       applyBold},
      {Group::Study,
       "--events-from",
       nullptr,
       true,
       false,
       {{"", "RAW_DIR",
         "With --bold from a preprocessing pipeline's derivatives folder: the events and the "
         "sidecar are looked up in the raw BIDS data set RAW_DIR, under the run's participant "
         "(and session) with the run's entities, space, res, den and desc aside; the mask and "
         "confounds table are still found beside the run. The run's own sidecar, when it has "
         "one, gives the TR first."}},
       hostPath(&L::eventsFromDir)},
      {Group::Study,
       "--skip-volumes",
       nullptr,
       true,
       false,
       {{"", "N",
         "Drops the first N volumes (the scanner's non-steady ones) before anything else; event "
         "onsets move N volumes earlier and an event inside them is dropped."}},
       applySkipVolumes},
      {Group::Study,
       "--detrend",
       nullptr,
       false,
       false,
       {{"", "", "Removes a linear trend from every voxel's time course."}},
       [](const std::string&, const std::string&, CommandLine& line, std::string&) {
         line.cleaning.detrend = true;
         return true;
       }},
      {Group::Study,
       "--high-pass",
       nullptr,
       true,
       false,
       {{"", "[SECONDS]",
         "Removes the slow drifts: the discrete cosine basis of periods longer than SECONDS "
         "(default 128), as the field's general-linear-model tools do."}},
       applyHighPass,
       true},
      {Group::Study,
       "--confounds",
       nullptr,
       true,
       false,
       {{"", "FILE.tsv|auto",
         "A BIDS confounds table, one row per volume of the run; auto (with --bold) takes the "
         "run's *_desc-confounds_timeseries.tsv."}},
       applyConfounds},
      {Group::Study,
       "--confound",
       nullptr,
       true,
       false,
       {{"", "NAME[,NAME...]",
         "Columns of the confounds table to regress out of every voxel (repeatable; shell "
         "patterns such as trans_* allowed). n/a is refused outside the skipped volumes. All "
         "regressors are removed together in one least-squares fit per voxel, in double "
         "precision, each voxel keeping its mean."}},
       applyConfound},
      {Group::Study,
       "--derivatives",
       nullptr,
       true,
       false,
       {{"", "DIR",
         "With --bold: writes the outputs as BIDS derivatives under DIR/sub-XX/func/ "
         "(*_desc-fcm_probseg.nii.gz memberships 0 to 1, *_desc-fcm_dseg.nii.gz and .tsv, "
         "*_desc-fcm_timeseries.tsv centre time courses, *_desc-fcm_probseg.json choices) and "
         "DIR/dataset_description.json. Instead of --out."}},
       hostPath(&L::derivativesDir)},
      {Group::Study,
       "--cleaned-run",
       nullptr,
       true,
       false,
       {{"", "FILE",
         "Writes the run as the plug-in gets it, after skipping and cleaning, as float32 "
         "NIfTI. With --derivatives give it without FILE: the run goes to "
         "*_desc-cleaned_bold.nii.gz beside the other derivatives."}},
       pathOrDerivatives(&L::cleanedRunPath, &L::cleanedRunInDerivatives),
       false,
       true}};
}

std::vector<OptionRow> clusteringRows() {
  using L = CommandLine;
  return {{Group::Clustering,
           "--pca",
           nullptr,
           true,
           false,
           {{"none", "", "No PCA before clustering (the default)."},
            {"number:", "K", "PCA keeping the K largest components (1 to the number of features)."},
            {"share:", "P",
             "PCA keeping the largest components until their share of the summed singular values "
             "reaches P percent (85 to 100)."}},
           applyPca},
          {Group::Clustering,
           "--pca-solver",
           nullptr,
           true,
           false,
           {{"svdcmp", "",
             "The PCA decomposes the mean-free voxels x features matrix with the plug-in's own "
             "single-precision SVD (the default)."},
            {"covariance", "",
             "The PCA decomposes the features x features cross product of that matrix in double "
             "precision instead: several times faster for long runs (the work grows with the "
             "features squared, not cubed, per voxel), and closer to a double-precision SVD. The "
             "components are ordered as svdcmp orders them; the maps agree to rounding (see "
             "docs/performance.md)."}},
           applyPcaSolver},
          {Group::Clustering,
           "--clusters",
           nullptr,
           true,
           false,
           {{"", "C", "The number of clusters (1 to the number of voxels, default 4)."},
            {"", "A-B",
             "A sweep: one run per number of clusters from A to B (1 <= A <= B), in one process, "
             "every other answer the same (and the same seed). Each run's maps go to the --out "
             "name's stem + _C<number> (maps_C3.nii.gz, ...); numbers above the number of used "
             "voxels are skipped. B is at most 10000: a larger B is refused before anything is "
             "planned."}},
           applyClusters},
          {Group::Clustering,
           "--seed",
           nullptr,
           true,
           false,
           {{"", "N",
             "Seeds the random start with N (0 to 4294967295), so the same data and seed give the "
             "same maps bit for bit. Default: the calendar time."}},
           applySeed},
          {Group::Clustering,
           "--fuzzifier",
           nullptr,
           true,
           false,
           {{"", "M",
             "The fuzzifier of fuzzy c-means, above 1 and at most 3 (default 1.25, the plug-in's "
             "own). Smaller values give crisper memberships."},
            {"auto", "",
             "The fuzzifier estimated for the run's used voxels N and the dimension D clustered "
             "(the time points, the averaging window or the PCA components) by Schwaemmle and "
             "Jensen (2010), held to at most 3; the value is printed and recorded."}},
           applyFuzzifier},
          {Group::Clustering,
           "--restarts",
           nullptr,
           true,
           false,
           {{"", "N",
             "Runs N starts of fuzzy c-means (1 to 1000, default 1), seeded S, S+1, ... from the "
             "seed S, and keeps the one with the lowest objective; the JSON lists every start."}},
           wholeNumber(&L::restarts, "a whole number of starts", Range{1, 1000})},
          {Group::Clustering,
           "--threads",
           nullptr,
           true,
           false,
           {{"", "N",
             "Runs the heavy stages (preparation, PCA, fuzzy c-means) on N threads (1 to 1024). "
             "The maps are the same bytes at any N. Default: the environment variable MZ_THREADS "
             "when set, else the cores this process may run on."}},
           wholeNumber(&L::threads, "a whole number of threads", Range{1, 1024})}};
}

std::vector<OptionRow> outputRows() {
  using L = CommandLine;
  return {{Group::Output,
           "--out",
           nullptr,
           true,
           false,
           {{"", "FILE",
             "Answers the save question: the maps as NIfTI at FILE (.nii or .nii.gz; another name "
             "gets .nii.gz appended), the centre time courses at FILE's stem + _centres.tsv, the "
             "run's choices and provenance at its stem + .json, and a label image (the cluster of "
             "each voxel's largest membership, int16) at its stem + _dseg.nii.gz with its lookup "
             "table _dseg.tsv. A degenerate result (memberships all about 1/C, coinciding centres, "
             "empty clusters) is named in a warning and in the .json. Without it the save question "
             "is asked at a terminal, and otherwise cancelled: the maps are not written."}},
           dialogPath(&L::outPath)},
          {Group::Output,
           "--report",
           nullptr,
           true,
           false,
           {{"", "FILE.html",
             "Writes one self-contained HTML page: the inputs and choices, per cluster a slice "
             "montage of its map over the mean image, its centre time course and its size, and the "
             "partition coefficient and entropy (with a sweep: compared across the numbers of "
             "clusters). With --derivatives give it without FILE: the report goes to "
             "*_desc-fcm_report.html beside the other derivatives."}},
           pathOrDerivatives(&L::reportPath, &L::reportInDerivatives),
           false,
           true},
          {Group::Output,
           "--probabilities",
           nullptr,
           false,
           false,
           {{"", "",
             "Also writes the memberships (0 to 1, one volume per cluster) as the stem + "
             "_probseg.nii.gz."}},
           flag(&L::probabilities)},
          {Group::Output,
           "--trace",
           nullptr,
           true,
           false,
           {{"", "FILE", "Writes one line per host function call to FILE."}},
           hostPath(&L::tracePath)},
          {Group::Output,
           "--trace-times",
           nullptr,
           false,
           false,
           {{"", "",
             "Starts each line of --trace with the seconds since mzhost started and a tab, so that "
             "the time each stage of a run takes can be read off the trace."}},
           flag(&L::traceTimes)},
          {Group::Output,
           "--replace-read-only",
           nullptr,
           false,
           false,
           {{"", "",
             "Replaces outputs that are read-only; without it a run whose outputs include a "
             "read-only file is refused before it starts. A replaced output keeps its mode."}},
           flag(&L::replaceReadOnly)}};
}

std::vector<OptionRow> hostRows() {
  using L = CommandLine;
  // --help, --version and --info are ordinary switches here: they set a field and parsing goes on,
  // so a bad option after --help is still refused by parseCommandLine.
  return {{Group::Host,
           "--no-vmr",
           nullptr,
           false,
           false,
           {{"", "", "Runs with no current anatomical volume (the plug-in then stops)."}},
           flag(&L::noVmr)},
          {Group::Host,
           "--plugin",
           nullptr,
           true,
           false,
           {{"", "PATH",
             "The plug-in library (default: ../lib/libClusteringPlugin.so beside the mzhost "
             "executable)."}},
           hostPath(&L::pluginPath)},
          {Group::Host,
           "--host-version",
           nullptr,
           true,
           false,
           {{"", "X.Y.Z", "The host version reported to the plug-in (default 2.1.0)."}},
           applyHostVersion},
          {Group::Host,
           "--batch",
           nullptr,
           false,
           false,
           {{"", "", "Asks nothing: every question the options leave open takes its default."}},
           flag(&L::batch)},
          {Group::Host,
           "--info",
           nullptr,
           false,
           false,
           {{"", "",
             "Prints the plug-in's name, description, author and version, starts it, and exits."}},
           flag(&L::info)},
          {Group::Host,
           "--version",
           nullptr,
           false,
           false,
           {{"", "", "Prints the version of mzhost and of the plug-in it loads, with its path."}},
           flag(&L::version)},
          {Group::Host,
           "--help",
           "-h",
           false,
           false,
           {{"", "", "Prints this text: the usage, the options and the exit status."}},
           flag(&L::help)}};
}

}  // namespace

// All the rows, group after group.
const std::vector<OptionRow>& optionTable() {
  // Built on the first call and kept until the program ends. The language makes this
  // initialisation happen once even with several threads, and as the vector is const afterwards,
  // the row pointers handed out by findOption stay valid.
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> all;
    // This order is the order of the sections in --help and the man page. A new group needs its
    // function here as well as a title in groupTitle.
    for (auto group : {inputRows, studyRows, clusteringRows, outputRows, hostRows}) {
      std::vector<OptionRow> part = group();
      all.insert(all.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return rows;
}

// The switch has no default branch, so a compiler that warns about unhandled enumerators can point
// at a group added without a title. The return after it covers a value outside the enumeration.
const char* groupTitle(Group g) {
  switch (g) {
    case Group::Input:
      return "Input";
    case Group::Study:
      return "Cleaning and BIDS";
    case Group::Clustering:
      return "Clustering";
    case Group::Output:
      return "Output";
    case Group::Host:
      return "Host";
  }
  return "";
}

// Compares the whole name, so abbreviations such as --clust are not found. The caller must have
// cut off "=value" first. Null means that no row matches.
const OptionRow* findOption(const std::string& option) {
  for (const OptionRow& row : optionTable())
    if (option == row.name || (row.alias != nullptr && option == row.alias)) return &row;
  return nullptr;
}

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& line,
                      std::string& reason) {
  line = CommandLine();
  std::string eventOption;  // the last option that belongs to event-related averaging
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inlineValue;
    if (startsWith(option, "--")) {
      const std::size_t equals = option.find('=');
      if (equals != std::string::npos) {
        inlineValue = option.substr(equals + 1);
        option = option.substr(0, equals);
      }
    }
    const OptionRow* row = findOption(option);
    if (row == nullptr) {
      reason = startsWith(option, "-")
                   ? "unknown option '" + option + "'"
                   : "unexpected argument '" + option + "' (options start with --)";
      return false;
    }
    std::string value;
    if (row->takesValue && inlineValue) {
      value = *inlineValue;
    } else if (row->pathOptional) {
      if (i + 1 < args.size() && !startsWith(args[i + 1], "-")) value = args[++i];
    } else if (row->valueOptional) {
      double number = 0;
      if (i + 1 < args.size() && parseReal(args[i + 1], number)) value = args[++i];
    } else if (row->takesValue) {
      if (i + 1 >= args.size()) {
        reason = option + " needs a value";
        return false;
      }
      value = args[++i];
    } else if (inlineValue) {
      reason = option + " takes no value";
      return false;
    }
    if (!row->apply(row->name, value, line, reason)) return false;
    if (row->eventRelated) eventOption = row->name;
  }
  line.eventOption = eventOption;
  if (!line.cleaning.confoundPatterns.empty() && line.cleaning.confoundsPath.empty()) {
    reason = "--confound needs --confounds FILE.tsv (or auto with --bold)";
    return false;
  }
  if (!line.derivativesDir.empty() && (!line.bids || !line.outPath.empty())) {
    reason = line.bids ? "--derivatives names the outputs itself: give it or --out, not both"
                       : "--derivatives needs the run named as BIDS with --bold";
    return false;
  }
  if (!line.eventsFromDir.empty() && !line.bids) {
    reason = "--events-from needs the run named as BIDS with --bold";
    return false;
  }
  // Per-run outputs in the derivatives take their BIDS names there, and only there.
  for (const auto& [given, inDerivatives, option, what] :
       {std::tuple(&line.reportPath, line.reportInDerivatives, "--report", "FILE.html"),
        std::tuple(&line.cleanedRunPath, line.cleanedRunInDerivatives, "--cleaned-run",
                   "FILE.nii.gz")}) {
    if (inDerivatives && line.derivativesDir.empty()) {
      reason = std::string(option) + " needs a file name (" + option + " " + what +
               "), or --derivatives DIR to write it under its BIDS name there";
      return false;
    }
    if (!given->empty() && !line.derivativesDir.empty()) {
      reason = std::string(option) + " '" + *given +
               "': with --derivatives it is written under its BIDS name beside the other " +
               "derivatives; give " + option + " without a file name";
      return false;
    }
  }
  // With --bold the events may still be found beside the run (bids_options.h checks again).
  if (!eventOption.empty() && line.eventsPath.empty() && !line.bids) {
    reason = eventOption + " belongs to event-related averaging and needs --events FILE";
    return false;
  }
  return true;
}

}  // namespace mzhost
