#include "bids.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace mzhost {

namespace fs = std::filesystem;

namespace {

bool lowercaseWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(std::islower(c) || std::isdigit(c))) return false;
  return true;
}

// Empty parts are kept ("a__b" gives "a", "" and "b"), and the result has at least one part, even
// for an empty text.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Expects `name` without entities and may leave it half filled on false. The extension starts at
// the first dot of the last part, so "bold.nii.gz" gives "bold" and ".nii.gz"; a second '-' in a
// part lands in the label and is refused.
bool parseFileName(const std::string& file, BidsName& name) {
  const std::vector<std::string> parts = split(file, '_');
  if (parts.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::size_t dash = parts[i].find('-');
    if (dash == std::string::npos) return false;
    const std::string key = parts[i].substr(0, dash), label = parts[i].substr(dash + 1);
    if (!lowercaseWord(key) || !validBidsLabel(label)) return false;
    name.entities.emplace_back(key, label);
  }
  const std::string& last = parts.back();
  const std::size_t dot = last.find('.');
  name.suffix = last.substr(0, dot);
  name.extension = dot == std::string::npos ? "" : last.substr(dot);
  for (unsigned char c : name.suffix)
    if (!std::isalnum(c)) return false;
  return !name.suffix.empty() && name.entities[0].first == "sub";
}

// The candidate's specificity (its entity count) when it fits the run and the query, else -1.
int fit(const BidsName& run, const BidsName& candidate, const CompanionQuery& q) {
  if (candidate.suffix != q.suffix) return -1;
  if (std::find(q.extensions.begin(), q.extensions.end(), candidate.extension) ==
      q.extensions.end())
    return -1;
  for (const auto& [key, label] : q.required) {
    const std::string* have = candidate.entity(key);
    if (have == nullptr || *have != label) return -1;
  }
  // The run may have entities that the candidate lacks, but not the reverse: for
  // sub-01_task-faces_run-1_bold.nii.gz, sub-01_task-faces_events.tsv scores 2 and one with run-2
  // gets -1. Required keys were checked above and are skipped, so desc-brain can go with a run of
  // another desc.
  for (const auto& [key, label] : candidate.entities) {
    if (q.required.count(key) != 0) continue;
    if (q.excludedKeys.count(key) != 0) return -1;
    const std::string* want = run.entity(key);
    if (want == nullptr || *want != label) return -1;
  }
  return static_cast<int>(candidate.entities.size());
}

// The BIDS names in `folder` (files only; a name that is not BIDS is passed over).
std::vector<std::pair<std::string, BidsName>> namesIn(const fs::path& folder) {
  std::vector<std::pair<std::string, BidsName>> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    BidsName name;
    if (parseFileName(it->path().filename().string(), name))
      names.emplace_back(it->path().string(), std::move(name));
  }
  // Directory order is unspecified; sorting keeps the order of names in an ambiguity message
  // stable.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return names;
}

// Top-level sidecars carry no sub entity (task-faces_bold.json): read those as well.
std::vector<std::pair<std::string, BidsName>> inheritedNamesIn(const fs::path& folder) {
  std::vector<std::pair<std::string, BidsName>> names = namesIn(folder);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (file.rfind("sub-", 0) == 0 || !it->is_regular_file(error)) continue;
    BidsName name;
    if (parseFileName("sub-x_" + file, name)) {
      name.entities.erase(name.entities.begin());
      names.emplace_back(it->path().string(), std::move(name));
    }
  }
  return names;
}

}  // namespace

std::string dataSetRootAbove(const std::string& runFolder) {
  fs::path folder = fs::absolute(runFolder).lexically_normal();
  for (int level = 0; level < 4; ++level) {
    std::error_code error;
    if (fs::exists(folder / "dataset_description.json", error)) return folder.string();
    if (folder == folder.root_path()) break;
    folder = folder.parent_path();
  }
  return "";
}

// The pointer leads into `entities` and holds only while that list is unchanged; null means the
// key is absent.
const std::string* BidsName::entity(const std::string& key) const {
  for (const auto& e : entities)
    if (e.first == key) return &e.second;
  return nullptr;
}

bool validBidsLabel(const std::string& label) {
  if (label.empty()) return false;
  for (unsigned char c : label)
    if (!std::isalnum(c)) return false;
  return true;
}

bool parseBidsName(const std::string& path, BidsName& name, std::string& reason) {
  name = BidsName();
  const fs::path p(path);
  const std::string file = p.filename().string();
  name.folder = p.has_parent_path() ? p.parent_path().string() : ".";
  if (!parseFileName(file, name)) {
    reason = "'" + path +
             "' is not a BIDS file name (sub-<label>[_<key>-<label>...]_<suffix><extension>, "
             "labels of letters and digits only)";
    name = BidsName();
    return false;
  }
  return true;
}

std::string bidsFileName(const std::vector<std::pair<std::string, std::string>>& entities,
                         const std::string& suffix, const std::string& extension) {
  std::string file;
  for (const auto& [key, label] : entities) file += key + "-" + label + "_";
  return file + suffix + extension;
}

bool findCompanion(const BidsName& run, const CompanionQuery& query, std::string& path,
                   std::string& reason) {
  path.clear();
  fs::path folder = fs::absolute(run.folder).lexically_normal();
  // The inheritance stops at the data set's root: without one above the run (within the
  // levels a BIDS layout has), the run's own folder is the root, and nothing above it is read.
  bool climb = query.climb && !dataSetRootAbove(folder).empty();
  for (int level = 0; level < 4; ++level) {
    const auto names = level == 0 ? namesIn(folder) : inheritedNamesIn(folder);
    int best = -1;
    std::vector<std::string> winners;
    for (const auto& [file, name] : names) {
      const int score = fit(run, name, query);
      if (score < 0 || score < best) continue;
      if (score > best) winners.clear();
      best = score;
      winners.push_back(file);
    }
    if (winners.size() > 1) {
      reason = "ambiguous " + query.suffix + " for '" +
               bidsFileName(run.entities, run.suffix, run.extension) + "': ";
      for (std::size_t i = 0; i < winners.size(); ++i)
        reason += (i > 0 ? ", '" : "'") + fs::path(winners[i]).filename().string() + "'";
      reason += "; name the file instead";
      return false;
    }
    if (winners.size() == 1) {
      path = level == 0 ? (fs::path(run.folder) / fs::path(winners[0]).filename()).string()
                        : winners[0];
      return true;
    }
    std::error_code error;
    if (!climb || fs::exists(folder / "dataset_description.json", error) ||
        folder == folder.root_path())
      return true;
    folder = folder.parent_path();
  }
  return true;
}

CompanionQuery sidecarQuery() {
  CompanionQuery q;
  q.suffix = "bold";
  q.extensions = {".json"};
  q.climb = true;
  return q;
}

// An events file that itself carries one of the excluded keys is refused, even when its label
// equals the run's.
CompanionQuery eventsQuery() {
  CompanionQuery q;
  q.suffix = "events";
  q.extensions = {".tsv"};
  q.excludedKeys = {"space", "res", "den", "desc"};
  q.climb = true;
  return q;
}

// Space is not excluded, so a mask naming a space fits only a run in that space, and then beats a
// mask without one.
CompanionQuery brainMaskQuery() {
  CompanionQuery q;
  q.suffix = "mask";
  q.extensions = {".nii.gz", ".nii"};
  q.required = {{"desc", "brain"}};
  return q;
}

std::vector<CompanionQuery> confoundsQueries() {
  CompanionQuery q;
  q.suffix = "timeseries";
  q.extensions = {".tsv"};
  q.required = {{"desc", "confounds"}};
  q.excludedKeys = {"space", "res", "den"};
  CompanionQuery older = q;
  older.suffix = "regressors";
  return {q, older};
}

namespace {

// dir/sub-X[/ses-Y]/func for the run's participant and session.
std::string funcFolderOf(const std::string& dir, const BidsName& run) {
  std::string folder = dir + "/sub-" + *run.entity("sub");
  if (const std::string* session = run.entity("ses")) folder += "/ses-" + *session;
  return folder + "/func";
}

}  // namespace

std::optional<BidsName> rawRunOf(const BidsName& run, const std::string& raw, std::string& reason) {
  std::error_code error;
  if (!fs::is_directory(raw, error)) {
    reason = "--events-from: cannot read '" + raw + "': not a folder";
    return std::nullopt;
  }
  BidsName name = run;
  name.folder = funcFolderOf(raw, run);
  if (!fs::is_directory(name.folder, error)) {
    reason = "--events-from: the raw data set '" + raw + "' has no folder '" + name.folder +
             "' for '" + bidsFileName(run.entities, run.suffix, run.extension) + "'";
    return std::nullopt;
  }
  return name;
}

bool findPreprocessedRun(const BidsName& raw, const std::vector<std::string>& dirs,
                         const std::string& space, std::string& path, std::string& reason) {
  static const std::set<std::string> kAdded = {"space", "res", "den", "cohort", "desc"};
  std::vector<std::string> fits;
  for (const std::string& dir : dirs) {
    for (const auto& [file, name] : namesIn(funcFolderOf(dir, raw))) {
      // Volumes, and grayordinates (fMRIPrep's space-fsLR_den-91k CIFTI-2 output).
      if (name.suffix != "bold" || (name.extension != ".nii.gz" && name.extension != ".nii" &&
                                    name.extension != ".dtseries.nii"))
        continue;
      bool fit = true;
      for (const auto& [key, label] : raw.entities) {
        const std::string* have = name.entity(key);
        fit = fit && have != nullptr && *have == label;
      }
      for (const auto& [key, label] : name.entities)
        fit = fit && (raw.entity(key) != nullptr || kAdded.count(key) != 0);
      const std::string* have = name.entity("space");
      if (!space.empty()) fit = fit && have != nullptr && *have == space;
      if (fit) fits.push_back(file);
    }
  }
  const std::string rawFile = bidsFileName(raw.entities, raw.suffix, raw.extension);
  if (fits.size() == 1) {
    path = fits[0];
    return true;
  }
  if (fits.empty()) {
    reason = "no preprocessed run for '" + rawFile + "' in ";
    for (std::size_t i = 0; i < dirs.size(); ++i)
      reason += (i > 0 ? ", '" : "'") + funcFolderOf(dirs[i], raw) + "'";
    if (!space.empty()) reason += " in space '" + space + "'";
    return false;
  }
  reason = "several preprocessed runs fit '" + rawFile + "': ";
  for (std::size_t i = 0; i < fits.size(); ++i) reason += (i > 0 ? ", '" : "'") + fits[i] + "'";
  reason += "; choose one with --space LABEL";
  return false;
}

namespace {

bool niftiExtension(const std::string& extension) {
  return extension == ".nii" || extension == ".nii.gz";
}

// The runs of the folder that `run` could be confused with: the same suffix, and the same
// extension (any NIfTI for a NIfTI), the run itself aside.
std::vector<std::pair<std::string, BidsName>> siblingRuns(const BidsName& run) {
  std::vector<std::pair<std::string, BidsName>> siblings;
  for (auto& [file, name] : namesIn(fs::path(run.folder))) {
    const bool sameKind = name.extension == run.extension ||
                          (niftiExtension(name.extension) && niftiExtension(run.extension));
    if (name.suffix != run.suffix || !sameKind) continue;
    if (name.entities == run.entities && name.extension == run.extension) continue;  // itself
    name.folder = run.folder;
    siblings.emplace_back(file, std::move(name));
  }
  return siblings;
}

std::vector<std::pair<std::string, std::string>> withoutDesc(const BidsName& name) {
  std::vector<std::pair<std::string, std::string>> entities;
  for (const auto& e : name.entities)
    if (e.first != "desc") entities.push_back(e);
  return entities;
}

// Whether another run of the folder differs from `run` in its desc alone.
bool descTellsApart(const BidsName& run) {
  const std::string* own = run.entity("desc");
  for (const auto& [file, name] : siblingRuns(run)) {
    const std::string* other = name.entity("desc");
    if (withoutDesc(name) != withoutDesc(run)) continue;
    if ((own == nullptr) != (other == nullptr) || (own != nullptr && *own != *other)) return true;
  }
  return false;
}

DerivativeNames namesFor(const std::string& dir, const BidsName& run, const std::string& desc,
                         bool keepDesc) {
  DerivativeNames names;
  names.root = dir;
  names.folder = funcFolderOf(dir, run);
  std::vector<std::pair<std::string, std::string>> entities = withoutDesc(run);
  std::string label = desc;
  if (const std::string* own = run.entity("desc"); own != nullptr && keepDesc) {
    std::string kept = *own;
    kept[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kept[0])));
    label += kept;
  }
  entities.emplace_back("desc", label);
  names.stem = bidsFileName(entities, "", "");
  names.stem.pop_back();  // the '_' before the empty suffix
  return names;
}

}  // namespace

DerivativeNames derivativeNames(const std::string& dir, const BidsName& run,
                                const std::string& desc) {
  return namesFor(dir, run, desc, descTellsApart(run));
}

bool isDerivativeDesc(const std::string& label, const std::string& desc) {
  if (label.compare(0, desc.size(), desc) != 0) return false;
  return label.size() == desc.size() ||
         std::isupper(static_cast<unsigned char>(label[desc.size()])) ||
         std::isdigit(static_cast<unsigned char>(label[desc.size()]));
}

bool checkDerivativeNamesApart(const std::string& dir, const BidsName& run, const std::string& desc,
                               std::string& reason) {
  const std::string stem = derivativeNames(dir, run, desc).stem;
  for (const auto& [file, name] : siblingRuns(run)) {
    if (derivativeNames(dir, name, desc).stem != stem) continue;
    reason = "'" + bidsFileName(run.entities, run.suffix, run.extension) + "' and '" +
             fs::path(file).filename().string() + "' in '" + run.folder +
             "' would have the same derivatives (" + stem +
             "_*); give them names that tell them apart, or move one away";
    return false;
  }
  return true;
}

}  // namespace mzhost
