// Fuzzes the look-up of a run's sidecar and the TR it gives. The input is split at its first
// NUL byte: the text before it names the files to make (one name a line; "D/" before a name
// puts it in the run's folder, "S/" in the subject's folder, otherwise at the data set's root,
// and "desc" makes the root a data set), and the bytes after it are every file's content.
// The look-up of sub-01_task-x_bold.nii's sidecar must find nothing, one file that lies at or
// below the data set's root, or refuse with one line; the TR it then gives is within (0, 100]
// s, or none with a one-line reason.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bids.h"
#include "fuzz_input_file.h"
#include "nifti_io.h"
#include "repetition_time.h"

namespace fs = std::filesystem;

namespace {

bool oneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string names = input.substr(0, split);
  const std::string content = split == std::string::npos ? "" : input.substr(split + 1);

  fuzzing::InputFolder& folder = fuzzing::InputFolder::get();
  const fs::path root = folder.path("set");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const fs::path func = root / "sub-01" / "func";
  fs::create_directories(func);
  const fs::path outside = fs::path(folder.path("task-x_bold.json"));
  {
    // A sidecar above the data set: never to be found while the set has a root.
    std::FILE* f = std::fopen(outside.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fputs("{\"RepetitionTime\": 7}", f);
    std::fclose(f);
  }
  bool hasRoot = false;
  std::size_t start = 0;
  for (int made = 0; start <= names.size() && made < 16; ++made) {
    const std::size_t end = std::min(names.find('\n', start), names.size());
    std::string name = names.substr(start, end - start);
    start = end + 1;
    fs::path where = root;
    if (name.rfind("D/", 0) == 0) {
      where = func;
      name = name.substr(2);
    } else if (name.rfind("S/", 0) == 0) {
      where = root / "sub-01";
      name = name.substr(2);
    }
    if (name == "desc") {
      name = "dataset_description.json";
      hasRoot = true;
    }
    // Plain names only: the harness makes files, it does not walk the file system.
    if (name.empty() || name.size() > 100 || name.find('/') != std::string::npos || name == "." ||
        name == "..")
      continue;
    std::FILE* f = std::fopen((where / name).c_str(), "wb");
    if (f == nullptr) continue;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  fuzzing::SilenceCheck silence;
  const std::string runPath = (func / "sub-01_task-x_bold.nii").string();
  mzhost::BidsName run;
  std::string reason;
  if (!mzhost::parseBidsName(runPath, run, reason)) std::abort();
  std::string sidecar;
  if (!mzhost::findCompanion(run, mzhost::sidecarQuery(), sidecar, reason)) {
    if (!oneLine(reason)) std::abort();
    return 0;
  }
  if (!sidecar.empty()) {
    const fs::path found = fs::absolute(sidecar).lexically_normal();
    const std::string top = (hasRoot ? root : func).lexically_normal().string();
    if (found.string().compare(0, top.size(), top) != 0) std::abort();  // above the root
  }
  mzhost::ImageSpace space;
  space.trSeconds = 2;
  std::vector<std::string> warnings;
  std::string problem;
  const double tr =
      mzhost::runRepetitionTime(runPath, space, std::nullopt, warnings, problem, sidecar);
  if (tr == 0 ? !oneLine(problem) : !(tr > 0 && tr <= mzhost::kLongestTrSeconds)) std::abort();
  for (const std::string& w : warnings)
    if (!oneLine(w)) std::abort();
  return 0;
}
