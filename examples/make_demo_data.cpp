// Writes a small synthetic functional run for the demo, the same bytes on every machine:
//   bold.nii.gz     24 x 28 x 20 voxels of 3 mm, 220 volumes at a TR of 2 s, int16
//   mask.nii.gz     an ellipsoid "brain" of about 4700 voxels (uint8, 1 inside)
//   regions.nii.gz  the truth: region 1..4 for every voxel inside the mask, 0 outside
//   events.tsv      20 events of two conditions, "faces" and "houses" (BIDS columns)
// The four regions are the quadrants of the ellipsoid seen from above. Each responds in its
// own way around the onsets of "faces" (early or late, up or down) and in another way to
// "houses", on a baseline that varies from voxel to voxel, with Gaussian noise.
// Averaging around "faces" and clustering into four clusters should find the regions again.
//
// Usage: make_demo_data OUTPUT_FOLDER [--grid NXxNYxNZ] [--volumes T] [--float32]
// The options make a larger run of the same kind, for timing whole runs: with --grid the
// ellipsoid's semi-axes are 40% of the grid's edges, as a brain sits in a functional field of
// view (64x64x36 gives about 40,000 voxels inside), and the events go on for as long as the
// run lasts; --float32 stores the samples unrounded as float32, as preprocessed runs are.
// Without options the files are the demo's, byte for byte.
#include <nifti2_io.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The run's size: the demo's unless the command line asks for another (set once in main).
int nx = 24, ny = 28, nz = 20, volumeCount = 220;
bool largerGrid = false;          // semi-axes as a share of the edges
bool floatSamples = false;        // float32 samples instead of int16
constexpr double kTr = 2.0;       // seconds
constexpr double kVoxelMm = 3.0;  // edge of one voxel
constexpr double kNoise = 0.015;  // noise sd as a share of the baseline
constexpr double kAmplitude = 0.02;

// A small generator of our own (splitmix64), so the data set does not depend on the C++
// library's distributions, which differ between implementations.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  // Box-Muller; the second value of each pair is dropped to keep the sequence simple.
  double normal() {
    double u = uniform();
    while (u <= 0) u = uniform();
    const double v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  std::uint64_t state_;
};

// Haemodynamic response: a gamma density of shape 6 and scale 1 s (peak at 5 s), scaled to a
// peak of 1; zero before the onset.
double response(double seconds) {
  if (seconds <= 0) return 0;
  const double peak = std::pow(5.0, 5) * std::exp(-5.0);
  return std::pow(seconds, 5) * std::exp(-seconds) / peak;
}

struct Event {
  double onset;
  bool faces;
};

std::vector<Event> makeEvents(Random& random) {
  // Ten of each condition in a shuffled order, 14 to 22 s apart, starting at 10 s; the first
  // event is "faces" so that the conditions appear in the order faces, houses. A longer run
  // gets proportionally more.
  const int pairs = volumeCount > 220 ? 10 * volumeCount / 220 : 10;
  std::vector<bool> kinds;
  for (int i = 0; i < pairs; ++i) {
    kinds.push_back(true);
    kinds.push_back(false);
  }
  for (std::size_t i = kinds.size() - 1; i > 1; --i) {
    const std::size_t j = 1 + static_cast<std::size_t>(random.uniform() * static_cast<double>(i));
    const bool t = kinds[i];
    kinds[i] = kinds[j];
    kinds[j] = t;
  }
  std::vector<Event> events;
  double onset = 10;
  for (bool kind : kinds) {
    events.push_back({onset, kind});
    onset += 14 + 2 * static_cast<int>(random.uniform() * 5);
  }
  return events;
}

// Response of region r at `seconds` after an event of one kind.
double regionResponse(int region, bool faces, double seconds) {
  switch (region) {
    case 1:
      return faces ? response(seconds) : 0;
    case 2:
      return faces ? response(seconds - 4) : 0.7 * response(seconds);
    case 3:
      return faces ? -response(seconds) : 0.7 * response(seconds - 4);
    default:
      return faces ? -response(seconds - 4) : 0.7 * response(seconds);
  }
}

nifti_image* newImage(int volumes, int datatype) {
  const int64_t dims[8] = {volumes > 1 ? 4 : 3, nx, ny, nz, volumes, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
  image->pixdim[1] = image->dx = kVoxelMm;
  image->pixdim[2] = image->dy = kVoxelMm;
  image->pixdim[3] = image->dz = kVoxelMm;
  if (volumes > 1) image->pixdim[4] = image->dt = kTr;
  image->xyz_units = NIFTI_UNITS_MM;
  image->time_units = NIFTI_UNITS_SEC;
  // Scanner space with the grid centred on the origin, axes along x, y, z.
  const double origin[3] = {-(nx - 1) * kVoxelMm / 2, -(ny - 1) * kVoxelMm / 2,
                            -(nz - 1) * kVoxelMm / 2};
  image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  image->quatern_b = image->quatern_c = image->quatern_d = 0;
  image->qoffset_x = origin[0];
  image->qoffset_y = origin[1];
  image->qoffset_z = origin[2];
  image->qfac = 1;
  image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) image->sto_xyz.m[r][c] = (r == c) ? (r < 3 ? kVoxelMm : 1) : 0;
  for (int r = 0; r < 3; ++r) image->sto_xyz.m[r][3] = origin[r];
  image->qto_xyz = image->sto_xyz;
  return image;
}

bool writeImage(nifti_image* image, const std::string& path) {
  nifti_set_filenames(image, path.c_str(), 0, 1);
  nifti_image_write(image);
  nifti_image* check = nifti_image_read(path.c_str(), 0);
  const bool ok = check != nullptr && check->nvox == image->nvox;
  if (check != nullptr) nifti_image_free(check);
  nifti_image_free(image);
  if (!ok) std::fprintf(stderr, "make_demo_data: cannot write '%s'\n", path.c_str());
  return ok;
}

bool readSize(int argc, char** argv) {
  for (int i = 2; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--float32") == 0) {
      floatSamples = true;
      --i;  // takes no value
      continue;
    }
    if (i + 1 >= argc) return false;
    if (std::strcmp(argv[i], "--grid") == 0) {
      char tail = 0;
      if (std::sscanf(argv[i + 1], "%dx%dx%d%c", &nx, &ny, &nz, &tail) != 3) return false;
      if (nx < 4 || ny < 4 || nz < 4 || nx > 1024 || ny > 1024 || nz > 1024) return false;
      largerGrid = true;
    } else if (std::strcmp(argv[i], "--volumes") == 0) {
      char tail = 0;
      if (std::sscanf(argv[i + 1], "%d%c", &volumeCount, &tail) != 1) return false;
      if (volumeCount < 20 || volumeCount > 10000) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The mask and the truth: the ellipsoid's voxels, each numbered by its quadrant seen from
// above (1..4), the voxels outside 0.
std::vector<int> makeRegions() {
  const double cx = (nx - 1) / 2.0, cy = (ny - 1) / 2.0, cz = (nz - 1) / 2.0;
  const double ax = largerGrid ? 0.4 * nx : nx / 2.0 - 1.5;
  const double ay = largerGrid ? 0.4 * ny : ny / 2.0 - 1.5;
  const double az = largerGrid ? 0.4 * nz : nz / 2.0 - 1.5;
  std::vector<int> region(static_cast<std::size_t>(nx) * ny * nz, 0);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const double dx = (x - cx) / ax, dy = (y - cy) / ay, dz = (z - cz) / az;
        if (dx * dx + dy * dy + dz * dz > 1) continue;
        region[(static_cast<std::size_t>(z) * ny + y) * nx + x] = 1 + (x > cx) + 2 * (y > cy);
      }
  return region;
}

// Each region's relative change at each volume, summed over the events in their order:
// element r * volumeCount + t for region r (1..4) and volume t (row 0 unused).
std::vector<double> regionChanges(const std::vector<Event>& events) {
  std::vector<double> change(static_cast<std::size_t>(5) * volumeCount, 0.0);
  for (int r = 1; r <= 4; ++r)
    for (int t = 0; t < volumeCount; ++t) {
      double sum = 0;
      for (const Event& e : events)
        sum += kAmplitude * regionResponse(r, e.faces, t * kTr - e.onset);
      change[static_cast<std::size_t>(r) * volumeCount + t] = sum;
    }
  return change;
}

// The run: baseline times (1 + response) plus noise, rounded to int16. Voxels outside the
// mask hold a dim constant so that the mask, not the zero-mean rule, leaves them out.
nifti_image* makeRun(const std::vector<int>& region, const std::vector<double>& change,
                     Random& random) {
  const std::size_t voxels = region.size();
  nifti_image* bold = newImage(volumeCount, floatSamples ? NIFTI_TYPE_FLOAT32 : NIFTI_TYPE_INT16);
  for (std::size_t g = 0; g < voxels; ++g) {
    const double baseline = region[g] > 0 ? 600 + 800 * random.uniform() : 40;
    for (int t = 0; t < volumeCount; ++t) {
      double value = baseline;
      if (region[g] > 0) {
        const double c = change[static_cast<std::size_t>(region[g]) * volumeCount + t];
        value = baseline * (1 + c) + baseline * kNoise * random.normal();
      }
      const std::size_t at = static_cast<std::size_t>(t) * voxels + g;
      if (floatSamples)
        static_cast<float*>(bold->data)[at] = static_cast<float>(value);
      else
        static_cast<std::int16_t*>(bold->data)[at] = static_cast<std::int16_t>(std::lround(value));
    }
  }
  return bold;
}

// mask.nii.gz (1 inside) and regions.nii.gz (the region's number).
bool writeMaskAndTruth(const std::vector<int>& region, const std::string& folder) {
  nifti_image* mask = newImage(1, NIFTI_TYPE_UINT8);
  nifti_image* truth = newImage(1, NIFTI_TYPE_UINT8);
  for (std::size_t g = 0; g < region.size(); ++g) {
    static_cast<std::uint8_t*>(mask->data)[g] = region[g] > 0 ? 1 : 0;
    static_cast<std::uint8_t*>(truth->data)[g] = static_cast<std::uint8_t>(region[g]);
  }
  if (!writeImage(mask, folder + "/mask.nii.gz")) {
    nifti_image_free(truth);
    return false;
  }
  return writeImage(truth, folder + "/regions.nii.gz");
}

bool writeEventsTsv(const std::vector<Event>& events, const std::string& path) {
  std::FILE* tsv = std::fopen(path.c_str(), "w");
  if (tsv == nullptr) {
    std::fprintf(stderr, "make_demo_data: cannot write '%s'\n", path.c_str());
    return false;
  }
  std::fprintf(tsv, "onset\tduration\ttrial_type\n");
  for (const Event& e : events)
    std::fprintf(tsv, "%.1f\t2.0\t%s\n", e.onset, e.faces ? "faces" : "houses");
  return std::fclose(tsv) == 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: make_demo_data OUTPUT_FOLDER [--grid NXxNYxNZ] [--volumes T] [--float32]\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "%s\nWrites a synthetic run of four known regions into OUTPUT_FOLDER: bold.nii.gz\n"
        "(int16, default grid 24x28x20 and 220 volumes at a TR of 2 s; --grid and --volumes\n"
        "change the size, --float32 stores float samples), mask.nii.gz, events.tsv (the\n"
        "conditions faces and houses) and the truth regions.nii.gz, for score_demo.\n",
        kUsage);
    return 0;
  }
  if (argc < 2 || !readSize(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string folder = argv[1];
  nifti_set_debug_level(0);
  Random random(20240611);

  const std::vector<int> region = makeRegions();
  const std::vector<Event> events = makeEvents(random);
  if (!writeImage(makeRun(region, regionChanges(events), random), folder + "/bold.nii.gz"))
    return 1;
  if (!writeMaskAndTruth(region, folder)) return 1;
  if (!writeEventsTsv(events, folder + "/events.tsv")) return 1;

  std::size_t inside = 0;
  for (int r : region) inside += r > 0;
  std::printf(
      "demo data: %dx%dx%d voxels, %zu inside the mask, %d volumes at TR %.1f s, %zu events\n", nx,
      ny, nz, inside, volumeCount, kTr, events.size());
  return 0;
}
