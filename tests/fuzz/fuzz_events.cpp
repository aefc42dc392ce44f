// Fuzzes the host's protocol readers: the same bytes as a BIDS events file and as a protocol
// text in volumes, and through the format guess; and as a run's BIDS sidecar, for its TR. Each
// reader either gives a protocol whose start volumes all lie in 1..T, in ascending order per
// condition, or a one-line reason; the sidecar gives a TR in (0, 100] seconds, or none and a
// one-line reason.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "fuzz_input_file.h"
#include "repetition_time.h"

namespace {

constexpr int kVolumes = 100;

void checkProtocol(bool ok, const mzhost::ProtocolDocument& protocol, const std::string& reason) {
  if (!ok) {
    if (reason.empty() || reason.find('\n') != std::string::npos) std::abort();
    return;
  }
  for (const mzhost::ProtocolCondition& c : protocol.conditions) {
    std::int32_t previous = 1;
    for (std::int32_t start : c.intervalStarts) {
      if (start < previous || start > kVolumes) std::abort();
      previous = start;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::InputFolder& folder = fuzzing::InputFolder::get();
  const std::string tsv = folder.write("events.tsv", data, size);
  const std::string text = folder.write("run.prt", data, size);

  fuzzing::SilenceCheck silence;
  // A usual TR, and one so small that every onset lands far past the run.
  for (double tr : {2.0, 1e-300}) {
    mzhost::ProtocolDocument protocol;
    std::vector<std::string> notes;
    std::string reason;
    const bool ok = mzhost::readEventsTsv(tsv, tr, kVolumes, protocol, notes, reason);
    checkProtocol(ok, protocol, reason);
  }
  {
    mzhost::ProtocolDocument protocol;
    std::vector<std::string> notes;
    std::string reason;
    const bool ok = mzhost::readProtocolText(text, kVolumes, protocol, notes, reason);
    checkProtocol(ok, protocol, reason);
    if (ok)
      for (const mzhost::ProtocolCondition& c : protocol.conditions)
        mzhost::conditionNumber(protocol, c.name);
  }
  mzhost::looksLikeEventsTsv(text);

  folder.write("bold.json", data, size);
  mzhost::ImageSpace run;
  run.trSeconds = 2;
  std::vector<std::string> warnings;
  std::string problem;
  const double tr =
      mzhost::runRepetitionTime(folder.path("bold.nii.gz"), run, std::nullopt, warnings, problem);
  // A TR in (0, 100] s, or none with the one line that says why.
  if (tr == 0 ? (problem.empty() || problem.find('\n') != std::string::npos)
              : !(tr > 0 && tr <= mzhost::kLongestTrSeconds))
    std::abort();
  for (const std::string& w : warnings)
    if (w.find('\n') != std::string::npos) std::abort();
  return 0;
}
