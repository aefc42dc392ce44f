// What mzhost does with bad input: one row per kind of bad file or option, run as a subprocess
// on fixtures this test writes into a folder of its own. A row that cannot run ends with status
// 2 and one line on standard error naming the file and the problem; a row the plug-in can live
// with runs on, as the plug-in would, with at most warnings. No row changes an input or leaves
// a temporary or partial output behind. docs/bad-inputs.md lists the same rows for users.
//
// Every line mzhost writes on standard error must be its own ("mzhost: ..."), whatever the
// status: in the sanitized build a leak or sanitizer report there fails the row, early exits
// of the plug-in's run included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fuzz/nifti_bytes.h"
#include "support/host_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using host_process::Outcome;
using nifti_bytes::Nifti1;
using test_files::linesOf;
using test_files::readFile;
using test_files::writeFile;

// MZ_TEST_BUILD_DIR must reach the compiler as a string, so the test runs the mzhost of its own
// build and not one found on the path.
const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";

// Runs mzhost with `args` in `dir`; its standard output and error go to files outside `dir`.
Outcome runHost(const std::string& dir, const std::string& scratch,
                const std::vector<std::string>& args) {
  // The captured output has to stay out of `dir`: `check` compares that folder before and after
  // the run, and a capture file in it would count as left behind.
  return host_process::runProgram(kHost, dir, args, 0, scratch);
}

// Every regular file under `dir` with its content, by path relative to `dir`.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Only regular files are recorded. Reading one of the fixture pipes would block, as nothing
  // writes to it, and folders have no content to compare, so neither shows up in a comparison of
  // two snapshots.
  std::map<std::string, std::string> files;
  // This iterator throws on a folder it may not open, so each folder under `dir` must stay
  // readable and searchable for the owner, the write-protected one of the output test included.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readFile(e.path());
  return files;
}

// The ASSERT macros return from the function they stand in, which is why this one returns void. A
// failure is recorded but does not stop the caller.
void writeGzip(const std::string& path, const std::string& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // gzwrite takes an unsigned length and returns an int, 0 on error, hence the two casts; the run
  // written here is 3232 bytes, far inside both ranges.
  ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  // gzclose flushes what zlib still buffers, so a failed write may surface only here.
  ASSERT_EQ(gzclose(f), Z_OK);
}

// The fixture run: a 4 x 3 x 2 grid of 30 volumes at a TR of 2 s, three groups of voxels on
// waves of three phases, every voxel with a non-zero mean.
constexpr int kNx = 4, kNy = 3, kNz = 2, kNt = 30;
// 24 voxels, which makes 24 * 30 = 720 samples or 2880 bytes as float32. The table's expected
// messages and voxel counts spell these numbers out, so a change of the grid or of kNt means
// changing those rows too.
constexpr int kGrid = kNx * kNy * kNz;
const float kSform[3][4] = {{-3, 0, 0, 90}, {0, 3, 0, -126}, {0, 0, 3, -72}};

// Builds the samples without any randomness. The voxel index modulo 3 picks the group: baselines
// 100, 110 and 120 with phases 0, 2.1 and 4.2 radians. The wave has an amplitude of 5, so no
// sample falls below 95 and no voxel has a mean of 0. The 0.01 * g term keeps voxels of one group
// from being identical.
std::vector<float> runSamples() {
  std::vector<float> samples(static_cast<std::size_t>(kGrid) * kNt);
  // Volume by volume, the order NIfTI stores them in: voxel g of volume t is at t * 24 + g. The
  // first 24 samples are therefore volume 0, which the single-volume fixtures cut out, and indices
  // 5, 7 and 8 are voxels of that volume.
  for (int t = 0; t < kNt; ++t)
    for (int g = 0; g < kGrid; ++g)
      samples[static_cast<std::size_t>(t) * kGrid + g] =
          static_cast<float>(100 + 10 * (g % 3) + 5 * std::sin(0.6 * t + 2.1 * (g % 3)) + 0.01 * g);
  return samples;
}

// Returns the image unwritten so that a caller can chain a setter that overrides one field, such
// as the TR or the units, before `write`. The number of samples is not compared with `dims`:
// several fixtures depend on a header that declares more data than the file holds, or dimensions
// no data could match.
Nifti1 runImage(const std::vector<float>& samples,
                std::vector<std::int16_t> dims = {kNx, kNy, kNz, kNt}) {
  // A dimension is a signed 16-bit number in a NIfTI-1 header, so 32767 is the largest a fixture
  // can declare, and a negative one can be stored.
  Nifti1 image;
  // Element 4 of pixdim is the step along time, the TR, here 2 with the unit set to seconds below.
  // A fixture that changes the TR changes one or both of these.
  image.dims(dims).datatype(nifti_bytes::kFloat32, 32).pixdim(4, 2.0f).sform(kSform);
  image.units(nifti_bytes::kMillimetres | nifti_bytes::kSeconds);
  for (float v : samples) image.appendFloat(v);
  return image;
}

// A uint8 mask with voxel 0 outside and the rest inside. The dimensions must all be at least 1, as
// their product sizes the buffer and element 0 is written without a check.
Nifti1 maskImage(std::vector<std::int16_t> dims, const float sform[3][4]) {
  Nifti1 image;
  image.dims(dims).datatype(nifti_bytes::kUint8, 8).sform(sform);
  long long voxels = 1;
  for (std::int16_t d : dims) voxels *= d;
  std::vector<unsigned char> inside(static_cast<std::size_t>(voxels), 1);
  // One voxel outside is enough to show that the mask was applied: the plug-in uses 24 voxels of
  // the plain run and 23 with this mask.
  inside[0] = 0;
  image.appendBytes(inside);
  return image;
}

// The inputs of the rows about files in the wrong place, of the wrong kind or in a form the
// readers must refuse or take as text is normally taken.
void writeBadFormFixtures(const std::string& d, const std::vector<float>& samples,
                          const Nifti1& run) {
  runImage(std::vector<float>(samples.begin(), samples.begin() + kGrid), {kNx, kNy, kNz, 1})
      .write(d + "/one_volume.nii");
  const std::pair<const char*, float> offsets[] = {
      {"0", 0.0f},           {"100", 100.0f},
      {"minus352", -352.0f}, {"nan", std::numeric_limits<float>::quiet_NaN()},
      {"1e30", 1e30f},       {"352.5", 352.5f}};
  for (const auto& [name, offset] : offsets)
    runImage(samples).voxOffset(offset).write(d + "/offset_" + name + ".nii");
  maskImage({kNx, kNy, kNz}, kSform).voxOffset(0).write(d + "/offset_mask.nii");
  Nifti1 floatMask;  // voxel 0 is outside, voxel 1 is +Inf (inside), voxel 2 not a number
  floatMask.dims({kNx, kNy, kNz}).datatype(nifti_bytes::kFloat32, 32).sform(kSform);
  for (int g = 0; g < kGrid; ++g)
    floatMask.appendFloat(g == 0   ? 0.0f
                          : g == 1 ? std::numeric_limits<float>::infinity()
                          : g == 2 ? std::numeric_limits<float>::quiet_NaN()
                                   : 1.0f);
  floatMask.write(d + "/nan_mask.nii");
  if (::mkfifo((d + "/pipe.nii").c_str(), 0600) != 0 ||
      ::mkfifo((d + "/pipe.tsv").c_str(), 0600) != 0)
    ADD_FAILURE() << "cannot make the pipes";
  fs::create_directory(d + "/folder.tsv");

  // The TR: 2000 "s" is 2000 ms; a BIDS sidecar beside the run gives it where the header does
  // not, and wins where they disagree; a sidecar that is not JSON is passed over.
  runImage(samples).pixdim(4, 2000.0f).write(d + "/ms_as_s.nii");
  runImage(samples)
      .pixdim(4, 2000.0f)
      .units(nifti_bytes::kMillimetres | nifti_bytes::kMilliseconds)
      .write(d + "/ms.nii");
  runImage(samples).pixdim(4, 0.0f).write(d + "/sidecar_tr.nii");
  writeFile(d + "/sidecar_tr.json", "{\"TaskName\": \"rest\", \"RepetitionTime\": 2.0}\n");
  runImage(samples).pixdim(4, 3.0f).write(d + "/other_tr.nii");
  writeFile(d + "/other_tr.json", "{\"RepetitionTime\": 2}");
  runImage(samples).write(d + "/broken_sidecar.nii");
  writeFile(d + "/broken_sidecar.json", "RepetitionTime: 2\n");
  runImage(samples).write(d + "/huge_tr.nii");
  writeFile(d + "/huge_tr.json", "{\"RepetitionTime\": 1e308}");
  // Top-level sidecars of 2000 "s": one in a data set, one in a folder that is none.
  for (const char* set : {"study", "loose"}) {
    fs::create_directories(d + "/" + set + "/sub-01/func");
    writeFile(d + "/" + set + "/task-faces_bold.json", "{\"RepetitionTime\": 2000}\n");
    runImage(samples).write(d + "/" + set + "/sub-01/func/sub-01_task-faces_bold.nii");
  }
  writeFile(d + "/study/dataset_description.json",
            "{\"Name\": \"study\", \"BIDSVersion\": \"1.8.0\"}\n");

  const std::string head = "onset\tduration\ttrial_type\n";
  const std::string rows = "10\t1\tup\n16\t1\tdown\n30\t1\tup\n36\t1\tdown\n";
  writeFile(d + "/bom.tsv", "\xEF\xBB\xBF" + head + rows);
  writeFile(d + "/bom.prt", "\xEF\xBB\xBFup: 6 16\ndown: 9 19\n");
  std::string cr = head + rows;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  writeFile(d + "/cr.tsv", cr);
  writeFile(d + "/hex_onset.tsv", head + "0x10\t1\tup\n");
  writeFile(d + "/inf_onset.tsv", head + "inf\t1\tup\n");
  writeFile(d + "/dangling_exponent.tsv", head + "10\t1e\tup\n");
  writeFile(d + "/blank.tsv", "\n  \n\t\n");
  writeFile(d + "/huge_cell.tsv", head + std::string(900 * 1024, '7') + "x\t1\tup\n");

  // Confounds tables of one row per volume, read by the same table reader as the events.
  std::string confounds = "a\tb\n";
  for (int t = 0; t < kNt; ++t)
    confounds += std::to_string(t % 7) + "\t" + std::to_string((t * t) % 11) + "\n";
  writeFile(d + "/confounds.tsv", confounds);
  writeFile(d + "/bom_confounds.tsv", "\xEF\xBB\xBF" + confounds);
  std::string crConfounds = confounds;
  std::replace(crConfounds.begin(), crConfounds.end(), '\n', '\r');
  writeFile(d + "/cr_confounds.tsv", crConfounds);
  std::string hex = confounds;
  hex.replace(hex.find("\n1\t1\n"), 6, "\n0x10\t1\n");
  writeFile(d + "/hex_confounds.tsv", hex);
  // A run named as BIDS, with the companions the look-ups of --bold find beside it.
  run.write(d + "/sub-01_task-x_bold.nii");
  run.write(d + "/mapsrun.nii");
  writeFile(d + "/sub-01_task-x_events.tsv", head + rows);
  maskImage({kNx, kNy, kNz}, kSform).write(d + "/sub-01_task-x_desc-brain_mask.nii");
  writeFile(d + "/long_cell_confounds.tsv", "a\tb\n1\t" + std::string(2 << 20, '1') + "\n");
}

// Writes every input of the table into `d`.
void writeFixtures(const std::string& d) {
  const std::vector<float> samples = runSamples();
  const Nifti1 run = runImage(samples);
  run.write(d + "/run.nii");
  const std::string runBytes = readFile(d + "/run.nii");

  writeFile(d + "/notes.nii", "These are notes, not an image.\n");
  writeFile(d + "/empty.nii", "");
  fs::create_directory(d + "/folder.nii");
  writeFile(d + "/cut_header.nii", runBytes.substr(0, 200));
  writeFile(d + "/cut_data.nii", runBytes.substr(0, runBytes.size() - 100));
  // A compressed run whose stream ends early: the cut is only found while inflating.
  writeGzip(d + "/whole.nii.gz", runBytes);
  const std::string gz = readFile(d + "/whole.nii.gz");
  fs::remove(d + "/whole.nii.gz");
  writeFile(d + "/cut.nii.gz", gz.substr(0, gz.size() / 2));

  runImage(std::vector<float>(samples.begin(), samples.begin() + kGrid), {kNx, kNy, kNz})
      .write(d + "/volume.nii");
  std::vector<float> twice = samples;
  twice.insert(twice.end(), samples.begin(), samples.end());
  runImage(twice, {kNx, kNy, kNz, kNt, 2}).write(d + "/five.nii");
  runImage({}, {kNx, kNy, kNz, 0}).write(d + "/no_volumes.nii");
  runImage(samples, {kNx, -3, kNz, kNt}).write(d + "/negative.nii");
  Nifti1 complex = runImage(samples);
  complex.datatype(nifti_bytes::kComplex64, 64);
  complex.write(d + "/complex.nii");
  // 32767^3 voxels overflow the plug-in's 32-bit count; 2000 x 2000 x 500 voxels of 1000
  // volumes are two million million samples, more than any machine's memory holds.
  runImage({}, {32767, 32767, 32767, 10}).write(d + "/overflow.nii");
  runImage({}, {2000, 2000, 500, 1000}).write(d + "/huge.nii");

  std::vector<float> nan = samples, inf = samples;
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  inf[7] = std::numeric_limits<float>::infinity();
  inf[8] = -std::numeric_limits<float>::infinity();
  runImage(nan).write(d + "/nan.nii");
  std::vector<float> nanVoxel = samples;  // grid voxel 3 is not a number throughout
  for (int t = 0; t < kNt; ++t)
    nanVoxel[static_cast<std::size_t>(t) * kGrid + 3] = std::numeric_limits<float>::quiet_NaN();
  runImage(nanVoxel).write(d + "/nan_voxel.nii");
  runImage(inf).write(d + "/inf.nii");

  runImage(std::vector<float>(samples.size(), 0.0f)).write(d + "/zeros.nii");
  Nifti1 outside;
  outside.dims({kNx, kNy, kNz}).datatype(nifti_bytes::kUint8, 8).sform(kSform);
  outside.appendBytes(std::vector<unsigned char>(kGrid, 0)).write(d + "/empty_mask.nii");

  runImage(samples).pixdim(4, 0.0f).write(d + "/no_tr.nii");
  runImage(samples).units(nifti_bytes::kMillimetres).write(d + "/no_unit.nii");
  runImage(samples).units(nifti_bytes::kMillimetres | nifti_bytes::kHertz).write(d + "/hertz.nii");

  maskImage({kNx, kNy, kNz}, kSform).write(d + "/mask.nii");
  maskImage({kNx + 1, kNy, kNz}, kSform).write(d + "/other_grid_mask.nii");
  const float shifted[3][4] = {{-3, 0, 0, 60}, {0, 3, 0, -126}, {0, 0, 3, -72}};
  maskImage({kNx, kNy, kNz}, shifted).write(d + "/other_space_mask.nii");

  // Events at a TR of 2 s: onset 10 s is volume 6, 30 s volume 16; the run ends at volume 30.
  const std::string head = "onset\tduration\ttrial_type\n";
  writeFile(d + "/events.tsv", head + "10\t1\tup\n16\t1\tdown\n30\t1\tup\n36\t1\tdown\n");
  writeFile(d + "/no_onset.tsv", "start\tduration\ttrial_type\n10\t1\tup\n");
  writeFile(d + "/no_duration.tsv", "onset\ttrial_type\n10\tup\n");
  writeFile(d + "/short_row.tsv", head + "10\t1\tup\n16\n");
  writeFile(d + "/word_onset.tsv", head + "soon\t1\tup\n");
  writeFile(d + "/word_duration.tsv", head + "10\tlong\tup\n");
  writeFile(d + "/nan_onset.tsv", head + "nan\t1\tup\n");
  writeFile(d + "/empty.tsv", "");
  writeFile(d + "/header_only.tsv", head);
  writeFile(d + "/negative.tsv", head + "-4\t1\tup\n10\t1\tup\n30\t1\tup\n16\t1\tdown\n");
  writeFile(d + "/late.tsv", head + "10\t1\tup\n30\t1\tup\n200\t1\tup\n16\t1\tdown\n");
  writeFile(d + "/all_late.tsv", head + "100\t1\tup\n200\t1\tup\n16\t1\tdown\n");
  writeFile(d + "/volumes.prt", "up: 6 16\ndown: 9 19\n");
  writeFile(d + "/bad.prt", "up: 6 x 16\n");
  writeFile(d + "/maps.json", head + "10\t1\tup\n30\t1\tup\n");  // an events file by content
  fs::create_directory(d + "/taken.json");  // where a run to taken.nii would put its sidecar
  writeFile(d + "/events.csv", "onset,duration,trial_type\n10,1,up\n30,1,up\n");
  // The run demeaned voxel by voxel (its baselines near zero and of both signs), and the run
  // whose first two volumes are far brighter than the rest (not yet at steady state).
  std::vector<float> demeaned = samples, unsteady = samples;
  for (int g = 0; g < kGrid; ++g) {
    double mean = 0;
    for (int t = 0; t < kNt; ++t) mean += samples[static_cast<std::size_t>(t) * kGrid + g];
    mean /= kNt;
    for (int t = 0; t < kNt; ++t)
      demeaned[static_cast<std::size_t>(t) * kGrid + g] = static_cast<float>(
          samples[static_cast<std::size_t>(t) * kGrid + g] - mean + 1e-3 * (g + 1));
  }
  for (int t = 0; t < 2; ++t)
    for (int g = 0; g < kGrid; ++g) unsteady[static_cast<std::size_t>(t) * kGrid + g] += 60;
  runImage(demeaned).write(d + "/demeaned.nii");
  runImage(unsteady).write(d + "/unsteady.nii");
  writeBadFormFixtures(d, samples, run);
}

// One row of the table: the input, the command line, the status, a part of what mzhost says
// on standard error ("" for nothing asked of it), a part of the plug-in's log on standard
// output ("" where mzhost stops before the plug-in starts: the log must then be empty).
struct Row {
  const char* input;
  std::vector<std::string> args;
  int status;
  const char* says;
  const char* log;
  std::size_t lines = 1;  // lines on standard error when the status is 2 (notes before it)
};

// Matched as a substring of standard output, including the two spaces after "Plugin>". In rows
// without a voxel count to look for, it is the proof that the plug-in ran to its end.
const char* const kCompleted = "// Plugin>  Fuzzy Clustering Plugin completed!";

// Appends a fixed seed and a cluster count, so a row that gets as far as clustering behaves the
// same each time. A row with its own cluster option, like the sweep over 2-3, spells out its
// arguments instead.
std::vector<std::string> with(std::vector<std::string> args) {
  args.insert(args.end(), {"--seed", "1", "--clusters", "2"});
  return args;
}

const std::vector<Row>& table() {
  const std::string longPath = std::string(300, 'x') + ".nii";
  static const std::vector<Row> rows = {
      // The run.
      {"missing file",
       {"--vtc", "missing.nii"},
       2,
       "cannot read 'missing.nii': No such file or directory",
       ""},
      {"a folder", {"--vtc", "folder.nii"}, 2, "cannot read 'folder.nii': it is a folder", ""},
      {"not NIfTI",
       {"--vtc", "notes.nii"},
       2,
       "cannot read 'notes.nii': not a NIfTI-1 or NIfTI-2 file",
       ""},
      {"empty file", {"--vtc", "empty.nii"}, 2, "cannot read 'empty.nii': not a NIfTI", ""},
      {"header cut short",
       {"--vtc", "cut_header.nii"},
       2,
       "cannot read 'cut_header.nii': the header is truncated (200 of 348 bytes)",
       ""},
      {"data cut short",
       {"--vtc", "cut_data.nii"},
       2,
       "cannot read 'cut_data.nii': the data is truncated: the header declares 2880 bytes of "
       "data from byte 352, the file has 3132 bytes",
       ""},
      {"compressed data cut short",
       {"--vtc", "cut.nii.gz"},
       2,
       "cannot read 'cut.nii.gz': the data is truncated, damaged",
       ""},
      {"3-D where 4-D is needed",
       {"--vtc", "volume.nii"},
       2,
       "cannot read 'volume.nii': 3-D image, a run needs 4 dimensions",
       ""},
      {"5-D", {"--vtc", "five.nii"}, 2, "5-D image 4x3x2x30x2, a run needs 4 dimensions", ""},
      {"zero time points",
       {"--vtc", "no_volumes.nii"},
       2,
       "cannot read 'no_volumes.nii': zero time points (dimension 4 is 0)",
       ""},
      {"negative dimension",
       {"--vtc", "negative.nii"},
       2,
       "dimension 2 is -3, every spatial dimension must be at least 1",
       ""},
      {"complex samples",
       {"--vtc", "complex.nii"},
       2,
       "data type COMPLEX64, a run needs real-valued samples",
       ""},
      {"dimensions whose product overflows",
       {"--vtc", "overflow.nii"},
       2,
       "grid 32767x32767x32767 has more voxels than the plug-in counts (2147483647)",
       ""},
      {"dimensions that cannot fit in memory",
       {"--vtc", "huge.nii"},
       2,
       "cannot read 'huge.nii': dimensions 2000x2000x500x1000 need 21.8 TB of memory to run, "
       "this machine has",
       ""},
      {"path longer than the plug-in takes",
       {"--vtc", longPath},
       2,
       "--vtc: the path has 304 characters, the plug-in takes at most 255",
       ""},
      {"a run whose every voxel has a mean of 0", with({"--vtc", "zeros.nii"}), 1,
       "the run ended before the clustering: no voxel was used: every voxel of 'zeros.nii' has a "
       "time course whose mean is exactly 0",
       "// Plugin>  Number of used VTC voxels: 0"},
      {"a run of zeros with a mask computed from it", with({"--vtc", "zeros.nii", "--mask", "epi"}),
       1,
       "no voxel was used: the mask computed from the run (--mask epi) holds no voxel of "
       "'zeros.nii'",
       "// Plugin>  Number of used VTC voxels: 0"},
      {"one volume",
       {"--vtc", "one_volume.nii"},
       2,
       "cannot read 'one_volume.nii': one volume, a run needs at least 2 time points",
       ""},
      {"a pipe", {"--vtc", "pipe.nii"}, 2, "cannot read 'pipe.nii': it is a pipe", ""},
      // A single file's data starts after its header (352 bytes for NIfTI-1).
      {"data offset 0",
       {"--vtc", "offset_0.nii"},
       2,
       "cannot read 'offset_0.nii': its data offset (vox_offset 0) lies inside the header, whose "
       "data starts at byte 352 at the earliest",
       ""},
      {"data offset 100",
       {"--vtc", "offset_100.nii"},
       2,
       "(vox_offset 100) lies inside the header",
       ""},
      {"negative data offset",
       {"--vtc", "offset_minus352.nii"},
       2,
       "(vox_offset -352) lies inside the header",
       ""},
      {"data offset not a number",
       {"--vtc", "offset_nan.nii"},
       2,
       "(vox_offset nan) is not a whole number of bytes",
       ""},
      {"data offset past any file",
       {"--vtc", "offset_1e30.nii"},
       2,
       "lies past the end of any file",
       ""},
      {"fractional data offset",
       {"--vtc", "offset_352.5.nii"},
       2,
       "(vox_offset 352.5) is not a whole number of bytes",
       ""},
      // Samples that are not finite numbers: their voxels are left out, the others clustered.
      {"not-a-number samples", with({"--vtc", "nan.nii"}), 0,
       "warning: 'nan.nii': 1 voxel with a sample that is not a finite number, left out of the run",
       "// Plugin>  Number of used VTC voxels: 23"},
      {"infinite samples", with({"--vtc", "inf.nii"}), 0,
       "warning: 'inf.nii': 2 voxels with a sample that is not a finite number",
       "// Plugin>  Number of used VTC voxels: 22"},
      {"a voxel that is not a number throughout", with({"--vtc", "nan_voxel.nii"}), 0,
       "warning: 'nan_voxel.nii': 1 voxel with a sample",
       "// Plugin>  Number of used VTC voxels: 23"},
      // The mask: one that cannot be used ends the run before it starts.
      {"mask on another grid", with({"--vtc", "run.nii", "--mask", "other_grid_mask.nii"}), 2,
       "cannot read 'other_grid_mask.nii': grid 5x3x2 differs from the run's 4x3x2", ""},
      {"mask in another space", with({"--vtc", "run.nii", "--mask", "other_space_mask.nii"}), 2,
       "cannot read 'other_space_mask.nii': its voxel-to-world transform differs from the run's",
       ""},
      {"mask missing", with({"--vtc", "run.nii", "--mask", "missing_mask.nii"}), 2,
       "cannot read 'missing_mask.nii': No such file or directory", ""},
      {"mask with its data inside the header",
       with({"--vtc", "run.nii", "--mask", "offset_mask.nii"}), 2,
       "cannot read 'offset_mask.nii': its data offset (vox_offset 0) lies inside the header", ""},
      // +Inf is not 0, so inside; NaN is outside.
      {"mask with an infinity and a NaN", with({"--vtc", "run.nii", "--mask", "nan_mask.nii"}), 0,
       "warning: 'nan_mask.nii': 1 voxel not a number (NaN), taken as outside the mask",
       "// Plugin>  Number of used VTC voxels: 22"},
      {"mask that fits", with({"--vtc", "run.nii", "--mask", "mask.nii"}), 0, "",
       "// Plugin>  Number of used VTC voxels: 23"},
      {"mask without a voxel inside", with({"--vtc", "run.nii", "--mask", "empty_mask.nii"}), 1,
       "no voxel was used: the mask 'empty_mask.nii' holds no voxel of 'run.nii' whose time "
       "course has a non-zero mean",
       "// Plugin>  Number of used VTC voxels: 0"},
      // What a new user meets first, and runs whose result would mean little.
      {"a run without --out", with({"--vtc", "run.nii"}), 0,
       "warning: no maps were written: the run clustered, but nothing named where to save them; "
       "give --out FILE.nii.gz",
       kCompleted},
      {"first volumes not at steady state",
       with({"--vtc", "unsteady.nii", "--out", "maps_x.nii.gz"}), 0,
       "warning: the first 2 volumes of 'unsteady.nii' stand out from the rest (mean signal",
       kCompleted},
      {"first volumes not at steady state, skipped",
       with({"--vtc", "unsteady.nii", "--skip-volumes", "2", "--out", "maps_x.nii.gz"}), 0, "",
       kCompleted},
      {"event-related averaging of a demeaned run",
       with({"--vtc", "demeaned.nii", "--events", "events.tsv", "--condition", "up", "--out",
             "maps_x.nii.gz"}),
       0,
       "in 24 of 24 voxels of 'demeaned.nii' a baseline is near zero or the baselines change "
       "sign between trials (was the run demeaned?)",
       kCompleted},
      {"a high-pass longer than twice the run",
       with({"--vtc", "run.nii", "--high-pass", "--out", "maps_x.nii.gz"}), 0,
       "warning: --high-pass 128: 'run.nii' spans 60 s (30 volumes of 2 s), less than half the "
       "cut-off period, so no drift is removed",
       kCompleted},
      {"events as comma-separated values",
       {"--vtc", "run.nii", "--events", "events.csv", "--condition", "up"},
       2,
       "cannot read 'events.csv': line 1: events must be a tab-separated file (.tsv) with columns "
       "onset and duration",
       ""},
      // Events and protocols.
      {"events file missing",
       {"--vtc", "run.nii", "--events", "none.tsv"},
       2,
       "cannot read 'none.tsv': No such file or directory",
       ""},
      {"events without an onset column",
       {"--vtc", "run.nii", "--events", "no_onset.tsv"},
       2,
       "cannot read 'no_onset.tsv': no column 'onset' in the header line",
       ""},
      {"events without a duration column",
       {"--vtc", "run.nii", "--events", "no_duration.tsv"},
       2,
       "cannot read 'no_duration.tsv': no column 'duration' in the header line",
       ""},
      {"events row with missing columns",
       {"--vtc", "run.nii", "--events", "short_row.tsv"},
       2,
       "cannot read 'short_row.tsv': line 3: 1 columns, the header names 3",
       ""},
      {"non-numeric onset",
       {"--vtc", "run.nii", "--events", "word_onset.tsv"},
       2,
       "cannot read 'word_onset.tsv': line 2: onset 'soon' is not a number",
       ""},
      {"not-a-number onset",
       {"--vtc", "run.nii", "--events", "nan_onset.tsv"},
       2,
       "line 2: onset 'nan' is not a number",
       ""},
      {"non-numeric duration",
       {"--vtc", "run.nii", "--events", "word_duration.tsv"},
       2,
       "line 2: duration 'long' is not a number",
       ""},
      {"empty events file",
       {"--vtc", "run.nii", "--events", "empty.tsv"},
       2,
       "cannot read 'empty.tsv': empty file, an events file needs a header line",
       ""},
      {"events without a row",
       {"--vtc", "run.nii", "--events", "header_only.tsv"},
       2,
       "cannot read 'header_only.tsv': no event with an onset and a condition",
       ""},
      {"negative onsets",
       with({"--vtc", "run.nii", "--events", "negative.tsv", "--condition", "up"}), 0,
       "warning: 'negative.tsv': 1 event of condition 'up' start outside volumes 1..30 and is "
       "left out",
       kCompleted},
      {"onsets past the end",
       with({"--vtc", "run.nii", "--events", "late.tsv", "--condition", "up"}), 0,
       "warning: 'late.tsv': 1 event of condition 'up' start outside volumes 1..30", kCompleted},
      {"every onset past the end",
       with({"--vtc", "run.nii", "--events", "all_late.tsv", "--condition", "up"}), 1,
       "warning: 'all_late.tsv': 2 events of condition 'up' start outside volumes 1..30",
       "// Plugin>  Number of used VTC voxels: 24"},
      {"every onset past the end: the reason",
       with({"--vtc", "run.nii", "--events", "all_late.tsv", "--condition", "up"}), 1,
       "the run ended before the clustering: condition 'up' of 'all_late.tsv' has no onset inside "
       "the run's 30 volumes",
       "// Plugin>  Number of used VTC voxels: 24"},
      {"a TR so small that every onset is past the end",
       with({"--vtc", "run.nii", "--events", "events.tsv", "--condition", "up", "--tr", "1e-300"}),
       1, "condition 'up' of 'events.tsv' has no onset inside the run's 30 volumes",
       "// Plugin>  Number of used VTC voxels: 24"},
      {"windows that hold no trial inside the run",
       with({"--vtc", "run.nii", "--events", "events.tsv", "--condition", "up", "--pre", "10",
             "--post", "20"}),
       1,
       "no trial of condition 'up' (2 onsets) has its window of 10 volumes before and 20 after "
       "the onset inside the run's 30 volumes",
       "//Plugin: discarding last trial (post too long)"},
      {"condition number beyond any int",
       with({"--vtc", "run.nii", "--events", "events.tsv", "--condition", "4294967297"}), 2,
       "--condition 4294967297 is outside 1 to 2, the conditions of the events file",
       "// Plugin>  Number of used VTC voxels: 24"},
      {"condition that is not in the events",
       {"--vtc", "run.nii", "--events", "events.tsv", "--condition", "sideways"},
       2,
       "no condition 'sideways' in 'events.tsv' (its conditions: up, down)",
       ""},
      {"events file that is a folder",
       {"--vtc", "run.nii", "--events", "folder.tsv"},
       2,
       "cannot read 'folder.tsv': it is a folder, not a file",
       ""},
      {"events file that is a pipe with no writer",
       {"--vtc", "run.nii", "--events", "pipe.tsv"},
       2,
       "cannot read 'pipe.tsv': it is a pipe, not a regular file",
       ""},
      {"events file that is a device",
       {"--vtc", "run.nii", "--events", "/dev/zero"},
       2,
       "cannot read '/dev/zero': it is a device, not a regular file",
       ""},
      {"events file of blank lines",
       {"--vtc", "run.nii", "--events", "blank.tsv"},
       2,
       "cannot read 'blank.tsv': only blank lines, an events file needs a header line",
       ""},
      {"hexadecimal onset",
       {"--vtc", "run.nii", "--events", "hex_onset.tsv"},
       2,
       "cannot read 'hex_onset.tsv': line 2: onset '0x10' is not a number",
       ""},
      {"infinite onset",
       {"--vtc", "run.nii", "--events", "inf_onset.tsv"},
       2,
       "line 2: onset 'inf' is not a number",
       ""},
      {"duration with a dangling exponent",
       {"--vtc", "run.nii", "--events", "dangling_exponent.tsv"},
       2,
       "line 2: duration '1e' is not a number",
       ""},
      {"events with a byte-order mark",
       with({"--vtc", "run.nii", "--events", "bom.tsv", "--condition", "up"}), 0, "", kCompleted},
      {"protocol with a byte-order mark",
       with({"--vtc", "run.nii", "--events", "bom.prt", "--condition", "up"}), 0, "", kCompleted},
      {"events with CR line ends",
       with({"--vtc", "run.nii", "--events", "cr.tsv", "--condition", "up"}), 0, "", kCompleted},
      {"events cell of 900 KB",
       {"--vtc", "run.nii", "--events", "huge_cell.tsv"},
       2,
       "cannot read 'huge_cell.tsv': line 2: onset '7777777777777777777777777777777777777777777777"
       "77777777777777777777777777...' (921601 bytes) is not a number",
       ""},
      {"protocol volume that is not a number",
       {"--vtc", "run.nii", "--events", "bad.prt"},
       2,
       "cannot read 'bad.prt': line 1: volume 'x' is not a whole number",
       ""},
      // Confounds tables: read by the events' table reader, with its bounds and its numbers.
      {"confounds table that is a device",
       {"--vtc", "run.nii", "--confounds", "/dev/zero", "--confound", "a"},
       2,
       "cannot read '/dev/zero': it is a device, not a regular file",
       ""},
      {"confounds table that is a pipe with no writer",
       {"--vtc", "run.nii", "--confounds", "pipe.tsv", "--confound", "a"},
       2,
       "cannot read 'pipe.tsv': it is a pipe, not a regular file",
       ""},
      {"confounds table that is a folder",
       {"--vtc", "run.nii", "--confounds", "folder.tsv", "--confound", "a"},
       2,
       "cannot read 'folder.tsv': it is a folder, not a file",
       ""},
      {"confounds table with a cell longer than a line may be",
       {"--vtc", "run.nii", "--confounds", "long_cell_confounds.tsv", "--confound", "a"},
       2,
       "cannot read 'long_cell_confounds.tsv': line 2 is longer than the 1 MB a line may hold",
       ""},
      {"confounds table with a hexadecimal cell",
       {"--vtc", "run.nii", "--confounds", "hex_confounds.tsv", "--confound", "a"},
       2,
       "cannot read 'hex_confounds.tsv': line 3, column 'a': '0x10' is neither a number nor n/a",
       ""},
      {"confounds table with CR line ends",
       with({"--vtc", "run.nii", "--confounds", "cr_confounds.tsv", "--confound", "a"}), 0, "",
       kCompleted},
      {"confounds table with a byte-order mark",
       with({"--vtc", "run.nii", "--confounds", "bom_confounds.tsv", "--confound", "a"}), 0, "",
       kCompleted},
      // The TR.
      {"TR of 0 with onsets in seconds",
       {"--vtc", "no_tr.nii", "--events", "events.tsv"},
       2,
       "cannot read 'events.tsv': its onsets are in seconds and 'no_tr.nii' gives no TR; give "
       "--tr SECONDS",
       ""},
      {"TR of 0 with a protocol in volumes",
       with({"--vtc", "no_tr.nii", "--events", "volumes.prt", "--condition", "up"}), 0, "",
       kCompleted},
      {"TR in an unknown unit",
       with({"--vtc", "no_unit.nii", "--events", "events.tsv", "--condition", "up"}), 0,
       "warning: 'no_unit.nii' gives no time unit; its TR is taken as 2.000000 s", kCompleted},
      {"TR in a unit that is not time",
       {"--vtc", "hertz.nii", "--events", "events.tsv"},
       2,
       "'hertz.nii' gives no TR; give --tr SECONDS",
       ""},
      {"TR of 2000 s (milliseconds marked as seconds)",
       {"--vtc", "ms_as_s.nii", "--events", "events.tsv"},
       2,
       "cannot read 'events.tsv': its onsets are in seconds and 'ms_as_s.nii' gives a TR of 2000 "
       "s, more than 100 s (milliseconds stored as seconds?); give --tr SECONDS",
       ""},
      {"TR of 2000 s for the drift cleaning",
       {"--vtc", "ms_as_s.nii", "--high-pass", "128"},
       2,
       "--high-pass needs the TR: 'ms_as_s.nii' gives a TR of 2000 s, more than 100 s",
       ""},
      {"TR of 2000 s with --tr",
       with({"--vtc", "ms_as_s.nii", "--events", "events.tsv", "--condition", "up", "--tr", "2"}),
       0, "", kCompleted},
      {"TR in milliseconds",
       with({"--vtc", "ms.nii", "--events", "events.tsv", "--condition", "up"}), 0, "", kCompleted},
      {"TR from the BIDS sidecar",
       with({"--vtc", "sidecar_tr.nii", "--events", "events.tsv", "--condition", "up"}), 0, "",
       kCompleted},
      {"sidecar TR that disagrees with the header",
       with({"--vtc", "other_tr.nii", "--events", "events.tsv", "--condition", "up"}), 0,
       "warning: 'other_tr.json' gives a TR of 2 s, the header of 'other_tr.nii' 3 s; the "
       "sidecar's is used",
       kCompleted},
      // A sidecar that cannot give a TR gives none, wherever it was found; the header's TR is
      // not taken in its place.
      {"sidecar that is not JSON",
       with({"--vtc", "broken_sidecar.nii", "--events", "events.tsv", "--condition", "up"}), 2,
       "cannot read 'events.tsv': its onsets are in seconds and 'broken_sidecar.json' cannot be "
       "read (not valid JSON); give --tr SECONDS",
       ""},
      {"sidecar TR of 1e308 s",
       with({"--vtc", "huge_tr.nii", "--events", "events.tsv", "--condition", "up"}), 2,
       "its onsets are in seconds and 'huge_tr.json' gives a RepetitionTime of 1e+308 s, outside "
       "0 to 100 s; give --tr SECONDS",
       ""},
      {"sidecar TR of 1e308 s where no TR is needed", with({"--vtc", "huge_tr.nii"}), 0, "",
       kCompleted},
      {"inherited sidecar TR of 2000 s",
       with({"--bold", "study/sub-01/func/sub-01_task-faces_bold.nii", "--events", "events.tsv",
             "--condition", "up"}),
       2,
       "study/task-faces_bold.json' gives a RepetitionTime of 2000 s, outside 0 to 100 s; give "
       "--tr SECONDS",
       "", 2},
      {"inherited sidecar TR of 2000 s for the drift cleaning",
       with({"--bold", "study/sub-01/func/sub-01_task-faces_bold.nii", "--high-pass", "128"}), 2,
       "--high-pass needs the TR: '", "", 2},
      {"inherited sidecar TR of 2000 s where no TR is needed",
       with({"--bold", "study/sub-01/func/sub-01_task-faces_bold.nii"}), 0,
       "(it gives no usable RepetitionTime: needed only for onsets in seconds and --high-pass)",
       kCompleted},
      {"no sidecar is inherited from above a folder without a data set description",
       with({"--bold", "loose/sub-01/func/sub-01_task-faces_bold.nii", "--events", "events.tsv",
             "--condition", "up"}),
       0, "", kCompleted},
      {"--tr of 0",
       {"--vtc", "run.nii", "--events", "events.tsv", "--tr", "0"},
       2,
       "--tr needs a positive number of seconds, not '0'",
       ""},
      // Runs the plug-in ends early.
      {"no run given", with({}), 1, "", "// Plugin>  Running Fuzzy Clustering Plugin..."},
      {"no anatomical volume", with({"--vtc", "run.nii", "--no-vmr"}), 1, "",
       "// Plugin>  Could not get VMR!"},
      // The outputs: every one is checked before the run starts, so nothing runs or is written.
      {"output folder that does not exist", with({"--vtc", "run.nii", "--out", "no/such/m.nii"}), 2,
       "cannot write 'no/such/m.nii': its folder 'no/such' does not exist", ""},
      {"output folder that is a file", with({"--vtc", "run.nii", "--out", "notes.nii/m.nii"}), 2,
       "cannot write 'notes.nii/m.nii': 'notes.nii' is not a folder", ""},
      {"--out naming the input file", with({"--vtc", "run.nii", "--out", "run.nii"}), 2,
       "cannot write 'run.nii': it is an input of this run ('run.nii')", ""},
      {"--out naming the input by another path", with({"--vtc", "run.nii", "--out", "./run.nii"}),
       2, "cannot write './run.nii': it is an input of this run ('run.nii')", ""},
      {"--out naming the mask",
       with({"--vtc", "run.nii", "--mask", "mask.nii", "--out", "mask.nii"}), 2,
       "cannot write 'mask.nii': it is an input of this run ('mask.nii')", ""},
      {"--out whose sidecar is an input",
       with(
           {"--vtc", "run.nii", "--events", "maps.json", "--condition", "up", "--out", "maps.nii"}),
       2, "cannot write 'maps.json': it is an input of this run ('maps.json')", ""},
      {"--trace naming the run", with({"--vtc", "run.nii", "--trace", "run.nii"}), 2,
       "cannot write 'run.nii': it is an input of this run ('run.nii')", ""},
      {"--trace naming the mask",
       with({"--vtc", "run.nii", "--mask", "mask.nii", "--trace", "./mask.nii"}), 2,
       "cannot write './mask.nii': it is an input of this run ('mask.nii')", ""},
      {"--trace naming the events",
       with({"--vtc", "run.nii", "--events", "events.tsv", "--trace", "events.tsv"}), 2,
       "cannot write 'events.tsv': it is an input of this run ('events.tsv')", ""},
      {"--events naming the voxel table", with({"--vtc", "run.nii", "--events", "Clustering.vox"}),
       2, "cannot write 'Clustering.vox': it is an input of this run ('Clustering.vox')", ""},
      {"--report naming the maps",
       with({"--vtc", "run.nii", "--out", "m.nii.gz", "--report", "m.nii.gz"}), 2,
       "--report and --out both name 'm.nii.gz'", ""},
      {"--report naming the sidecar",
       with({"--vtc", "run.nii", "--out", "m.nii", "--report", "./m.json"}), 2,
       "--report and --out both name './m.json'", ""},
      {"--trace naming the centres",
       with({"--vtc", "run.nii", "--out", "m", "--trace", "m_centres.tsv"}), 2,
       "--trace and --out both name 'm_centres.tsv'", ""},
      // A sweep's range is bounded before its outputs are planned.
      {"sweep range beyond any run",
       {"--vtc", "run.nii", "--clusters", "1-2147483647", "--out", "maps.nii.gz"},
       2,
       "--clusters A-B: a sweep goes up to 10000 clusters at most, not '1-2147483647'",
       ""},
      {"--report naming a sweep's maps",
       {"--vtc", "run.nii", "--seed", "1", "--clusters", "2-3", "--out", "m.nii", "--report",
        "m_C3.nii"},
       2,
       "--report and --out both name 'm_C3.nii'",
       ""},
      {"--out naming a folder", with({"--vtc", "run.nii", "--out", "folder.nii"}), 2,
       "--out 'folder.nii' is a folder; give the maps' file name", ""},
      {"--out ending in a slash", with({"--vtc", "run.nii", "--out", "new/"}), 2,
       "--out 'new/' names a folder; give the maps' file name", ""},
      {"--out naming a device", with({"--vtc", "run.nii", "--out", "/dev/null"}), 2,
       "--out '/dev/null' is not a regular file; the maps need a file name", ""},
      {"an output that is a folder", with({"--vtc", "run.nii", "--out", "taken.nii"}), 2,
       "cannot write 'taken.json': it is a folder", ""},
      {"an output name too long for the file system",
       with({"--vtc", "run.nii", "--out", std::string(248, 'm') + ".nii.gz"}), 2,
       "its name is longer than the file system allows", ""},
      {"--trace on a full device", with({"--vtc", "run.nii", "--trace", "/dev/full"}), 2,
       "cannot write '/dev/full': No space left on device", kCompleted},
      {"--report on a full device", with({"--vtc", "run.nii", "--report", "/dev/full"}), 2,
       "cannot write '/dev/full': No space left on device", kCompleted},
      // Every file a run reads is an input, whoever named it, and the cleaned run an output.
      {"--cleaned-run naming the run",
       with({"--vtc", "run.nii", "--detrend", "--cleaned-run", "run.nii"}), 2,
       "cannot write 'run.nii': it is an input of this run ('run.nii')", ""},
      {"--cleaned-run naming the mask",
       with({"--vtc", "run.nii", "--mask", "mask.nii", "--detrend", "--cleaned-run", "./mask.nii"}),
       2, "cannot write './mask.nii': it is an input of this run ('mask.nii')", ""},
      {"--cleaned-run naming the events",
       with({"--vtc", "run.nii", "--events", "events.tsv", "--detrend", "--cleaned-run",
             "events.tsv"}),
       2, "cannot write 'events.tsv': it is an input of this run ('events.tsv')", ""},
      {"--cleaned-run naming the confounds table",
       with({"--vtc", "run.nii", "--confounds", "confounds.tsv", "--confound", "a", "--cleaned-run",
             "confounds.tsv"}),
       2, "cannot write 'confounds.tsv': it is an input of this run ('confounds.tsv')", ""},
      {"--cleaned-run naming the sidecar of the maps",
       with({"--vtc", "run.nii", "--detrend", "--out", "m.nii", "--cleaned-run", "m.json"}), 2,
       "--cleaned-run and --out both name 'm.json'", ""},
      {"--cleaned-run naming the report",
       with({"--vtc", "run.nii", "--detrend", "--cleaned-run", "c.nii", "--report", "c.nii"}), 2,
       "--report and --cleaned-run both name 'c.nii'", ""},
      {"--cleaned-run naming a mask found by --mask auto",
       with({"--bold", "sub-01_task-x_bold.nii", "--mask", "auto", "--detrend", "--cleaned-run",
             "sub-01_task-x_desc-brain_mask.nii"}),
       2,
       "cannot write 'sub-01_task-x_desc-brain_mask.nii': it is an input of this run "
       "('./sub-01_task-x_desc-brain_mask.nii')",
       "", 3},
      {"a run refused after its cleaning leaves no cleaned run",
       {"--vtc", "run.nii", "--detrend", "--cleaned-run", "c.nii", "--seed", "1", "--clusters",
        "99"},
       2,
       "--clusters 99 is outside 1 to 24, the run's used voxels; nothing was written",
       "// Plugin>  Number of used VTC voxels: 24",
       2},
      {"--out whose sidecar is the run's TR sidecar",
       with({"--vtc", "sidecar_tr.nii", "--out", "sidecar_tr.nii.gz"}), 2,
       "cannot write 'sidecar_tr.json': it is an input of this run ('sidecar_tr.json')", ""},
      {"--out over the sidecar name of a run that has none",
       with({"--vtc", "mapsrun.nii", "--out", "mapsrun.nii.gz"}), 0, "", kCompleted},
      {"--trace naming the confounds table",
       with({"--vtc", "run.nii", "--confounds", "confounds.tsv", "--confound", "a", "--trace",
             "confounds.tsv"}),
       2, "cannot write 'confounds.tsv': it is an input of this run ('confounds.tsv')", ""},
      {"--report naming the confounds table",
       with({"--vtc", "run.nii", "--confounds", "confounds.tsv", "--confound", "a", "--report",
             "./confounds.tsv"}),
       2, "cannot write './confounds.tsv': it is an input of this run ('confounds.tsv')", ""},
      {"--out's centres naming the confounds table",
       with({"--vtc", "run.nii", "--confounds", "m_centres.tsv", "--confound", "a", "--out",
             "m.nii"}),
       2, "cannot write 'm_centres.tsv': it is an input of this run ('m_centres.tsv')", ""},
      {"the voxel table over the confounds table",
       with({"--vtc", "run.nii", "--confounds", "Clustering.vox", "--confound", "a"}), 2,
       "cannot write 'Clustering.vox': it is an input of this run ('Clustering.vox')", ""},
      {"--trace naming the events found beside a --bold run",
       with({"--bold", "sub-01_task-x_bold.nii", "--trace", "sub-01_task-x_events.tsv"}), 2,
       "cannot write 'sub-01_task-x_events.tsv': it is an input of this run", "", 2},
      {"--plugin naming a file here that is not a plug-in",
       with({"--vtc", "run.nii", "--plugin", "events.tsv"}), 2,
       "cannot load the plug-in 'events.tsv': file too short", ""},
  };
  return rows;
}

class BadInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::makeTempDir("mz_bad_inputs_");
    // Inputs and captured output are sibling folders under one root: a single removal clears both,
    // while snapshots of the inputs never see the captures.
    dir_ = root_ + "/inputs";
    scratch_ = root_ + "/scratch";
    fs::create_directory(dir_);
    fs::create_directory(scratch_);
    writeFixtures(dir_);
  }
  void TearDown() override {
    // The overloads that take an error code do not throw, so trouble while cleaning up does not
    // turn into a test failure.
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  // Runs one row and checks everything a row promises.
  void check(const Row& row) {
    SCOPED_TRACE(row.input);
    std::string shown;
    for (const std::string& a : row.args) shown += " " + a.substr(0, 40);
    SCOPED_TRACE("mzhost" + shown);
    const std::map<std::string, std::string> before = snapshot(dir_);
    Outcome o;
    if (runAs_.empty()) {
      o = runHost(dir_, scratch_, row.args);
    } else {
      std::vector<std::string> args(runAs_.begin() + 1, runAs_.end());
      args.push_back(kHost);
      args.insert(args.end(), row.args.begin(), row.args.end());
      o = host_process::runProgram(runAs_[0], dir_, args, 0, scratch_);
    }

    EXPECT_EQ(o.status, row.status) << o.err;
    const std::vector<std::string> said = linesOf(o.err);
    for (const std::string& line : said) {
      EXPECT_EQ(line.rfind("mzhost: ", 0), 0u) << line;
      // A message quotes what it must of a file, never a whole hostile cell.
      EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
    }
    if (*row.says != '\0') {
      EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
    }
    if (row.status == 2) {
      EXPECT_EQ(said.size(), row.lines) << o.err;
    }
    if (*row.log != '\0') {
      EXPECT_NE(o.out.find(row.log), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
    }

    // Inputs as they were; nothing new but the plug-in's voxel table and, after a completed
    // run, the three outputs.
    const std::map<std::string, std::string> after = snapshot(dir_);
    for (const auto& [name, content] : before) {
      auto found = after.find(name);
      ASSERT_NE(found, after.end()) << name << " was removed";
      EXPECT_TRUE(found->second == content) << name << " was changed";
    }
    for (const auto& [name, content] : after) {
      if (before.count(name) != 0 || name == "Clustering.vox") continue;
      const bool output = row.status == 0 && (name.rfind("maps", 0) == 0);
      EXPECT_TRUE(output) << "left behind: " << name;
      fs::remove(dir_ + "/" + name);
    }
    fs::remove(dir_ + "/Clustering.vox");
  }

  std::string root_, dir_, scratch_;
  std::vector<std::string> runAs_;  // a program and its arguments that start mzhost, or none
};

}  // namespace

TEST_F(BadInputs, EachRowEndsAsItsTableSays) {
  // The checks in `check` do not stop this loop, so one run of the test reports all failing rows.
  for (const Row& row : table()) check(row);
}

// A folder without write permission. Root writes anywhere through its capability to override
// file permissions, so as root (how CI runs) mzhost is started without it: util-linux's setpriv
// drops it, and the one to search folders, from the bounding set, and root is then held to the
// folder's mode like its owner.
TEST_F(BadInputs, AnUnwritableOutputFolderIsRefusedBeforeTheRun) {
  if (geteuid() == 0) {
    const std::vector<std::string> drop = {"/usr/bin/setpriv", "--bounding-set",
                                           "-dac_override,-dac_read_search", "--"};
    std::vector<std::string> probe(drop.begin() + 1, drop.end());
    probe.push_back("/bin/true");
    const Outcome can = host_process::runProgram(drop[0], dir_, probe, 0, scratch_);
    if (can.status != 0)
      GTEST_SKIP() << "root cannot give up its capability to override file permissions here "
                      "(setpriv: status "
                   << can.status << ", " << can.err << ")";
    runAs_ = drop;
  }
  fs::create_directory(dir_ + "/locked");
  fs::permissions(dir_ + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  check({"unwritable output folder", with({"--vtc", "run.nii", "--out", "locked/m.nii"}), 2,
         "cannot write 'locked/m.nii': its folder 'locked' is not writable", ""});
}

// The widest sweep range is refused at once and in little memory: the outputs of its numbers
// are never planned.
TEST_F(BadInputs, AHugeSweepRangeIsRefusedInBoundedTimeAndMemory) {
  const std::string err = scratch_ + "/sweep.err";
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a run that hangs ends here instead of holding the suite
    host_process::execRedirected(
        kHost, dir_, {"--vtc", "run.nii", "--clusters", "1-2147483647", "--out", "maps.nii.gz"},
        scratch_ + "/sweep.out", ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  int status = 0;
  struct rusage usage;
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(host_process::exitStatusOf(status), 2) << readFile(err);
  EXPECT_LT(seconds, 30.0);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident kilobytes";  // sanitizers included
  EXPECT_NE(readFile(err).find("a sweep goes up to 10000 clusters at most"), std::string::npos);
}

// The sidecar records how many voxels were left out for samples that are not finite numbers.
TEST_F(BadInputs, TheSidecarCountsVoxelsLeftOutForTheirSamples) {
  // The first pair is spelled out because the element type of the list is deduced from it; the
  // second can then be a bare brace pair. The counts are those of the fixtures: none in run.nii,
  // voxels 7 and 8 in inf.nii.
  for (const auto& [run, count] : {std::pair<const char*, int>{"run.nii", 0}, {"inf.nii", 2}}) {
    SCOPED_TRACE(run);
    // The events fixture maps.json is not an input of this run, so the sidecar may replace it, and
    // the second pass replaces the first one's. Had mzhost written no sidecar on the first pass,
    // the search below would read the events text and fail.
    const Outcome o = runHost(dir_, scratch_, with({"--vtc", run, "--out", "maps.nii"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string json = readFile(dir_ + "/maps.json");
    // The comma belongs to the search: it keeps a count of 2 from matching 20 or 23. It also means
    // that this key may not be the last one in its object.
    EXPECT_NE(json.find("\"voxels_not_finite\": " + std::to_string(count) + ","), std::string::npos)
        << json;
  }
}

// Derivatives are outputs like --out's: checked before the run (a read-only one is kept unless
// --replace-read-only), and never written into the data set or one of its subjects.
TEST_F(BadInputs, DerivativesArePlannedAndStayOutOfTheDataSet) {
  const std::string run = "study/sub-01/func/sub-01_task-faces_bold.nii";
  const std::vector<std::string> base = {"--bold", run, "--seed", "1", "--clusters", "2"};
  auto with = [&base](std::vector<std::string> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  Outcome o = runHost(dir_, scratch_, with({"--derivatives", "out"}));
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string table = dir_ + "/out/sub-01/func/sub-01_task-faces_desc-fcm_dseg.tsv";
  const std::string maps = dir_ + "/out/sub-01/func/sub-01_task-faces_desc-fcm_probseg.nii.gz";
  ASSERT_TRUE(test_files::exists(table));
  EXPECT_TRUE(test_files::exists(dir_ + "/out/dataset_description.json"));

  writeFile(table, "older\n");
  fs::permissions(table, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string mapsBefore = readFile(maps);
  o = runHost(dir_, scratch_, with({"--derivatives", "out", "--clusters", "3"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("cannot write '" + std::string("out/sub-01/func/") +
                       "sub-01_task-faces_desc-fcm_dseg.tsv': it is read-only"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readFile(table), "older\n");
  EXPECT_EQ(readFile(maps), mapsBefore);
  o = runHost(dir_, scratch_, with({"--derivatives", "out", "--replace-read-only"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(readFile(table), "older\n");

  const std::map<std::string, std::string> before = snapshot(dir_ + "/study");
  for (const char* inside : {"study", "study/sub-01", "study/sub-01/func"}) {
    o = runHost(dir_, scratch_, with({"--derivatives", inside}));
    EXPECT_EQ(o.status, 2) << inside;
    EXPECT_NE(o.err.find(inside == std::string("study") ? "is the BIDS data set itself"
                                                        : "lies inside the BIDS data set"),
              std::string::npos)
        << o.err;
  }
  o = runHost(dir_, scratch_, {"bids", "study", "study/sub-01", "participant", "--seed", "1"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("the output folder 'study/sub-01' lies inside the BIDS data set 'study'"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(snapshot(dir_ + "/study") == before) << "the data set was changed";
  // Under the data set's derivatives folder is where BIDS keeps them.
  o = runHost(dir_, scratch_, with({"--derivatives", "study/derivatives/fcm"}));
  EXPECT_EQ(o.status, 0) << o.err;
}

// Two runs of one subject and task that differ in their desc get derivatives of their own;
// two that nothing tells apart (bold.nii beside bold.nii.gz) stop the study before any work,
// naming both.
TEST_F(BadInputs, RunsGetDerivativesOfTheirOwnOrAreRefusedBeforeAnyWork) {
  const std::string func = dir_ + "/two/sub-01/func";
  fs::create_directories(func);
  writeFile(dir_ + "/two/dataset_description.json",
            "{\"Name\": \"two\", \"BIDSVersion\": \"1.8.0\"}\n");
  const std::string runBytes = readFile(dir_ + "/run.nii");
  for (const char* desc : {"preproc", "smooth"})
    writeFile(func + "/sub-01_task-faces_desc-" + std::string(desc) + "_bold.nii", runBytes);
  Outcome o = runHost(dir_, scratch_,
                      {"bids", "two", "out", "participant", "--seed", "1", "--clusters", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* desc : {"Preproc", "Smooth"})
    EXPECT_TRUE(test_files::exists(dir_ + "/out/sub-01/func/sub-01_task-faces_desc-fcm" +
                                   std::string(desc) + "_probseg.nii.gz"))
        << desc << "\n"
        << o.err;
  o = runHost(dir_, scratch_, {"bids", "two", "out", "group"});
  EXPECT_EQ(o.status, 0) << o.err;

  writeGzip(func + "/sub-01_task-faces_desc-smooth_bold.nii.gz", runBytes);
  o = runHost(dir_, scratch_,
              {"bids", "two", "again", "participant", "--seed", "1", "--clusters", "2"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("'sub-01_task-faces_desc-smooth_bold.nii' and "
                       "'sub-01_task-faces_desc-smooth_bold.nii.gz'"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(linesOf(o.err).size(), 1u) << o.err;
  EXPECT_FALSE(fs::exists(dir_ + "/again"));
  // The single-run form refuses the same runs.
  o = runHost(dir_, scratch_,
              {"--bold", "two/sub-01/func/sub-01_task-faces_desc-smooth_bold.nii.gz",
               "--derivatives", "again", "--seed", "1", "--clusters", "2"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("would have the same derivatives"), std::string::npos) << o.err;
}
