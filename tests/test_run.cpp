// A whole mzhost invocation in-process, through the run library (run.h): the same outputs,
// byte for byte, as mzhost run as a program, and the same again for a second invocation in the
// same process (nothing of the first survives in the host).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "run.h"
#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"

namespace {

const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";

// Three regions of an 8 x 6 x 4 grid answering three different sinusoids, with a little
// deterministic variation per voxel.
void writeThreeRegionRun(const std::string& path) {
  const int nx = 8, ny = 6, nz = 4, nt = 40;
  std::vector<float> samples(static_cast<std::size_t>(nx) * ny * nz * nt);
  for (int t = 0; t < nt; ++t)
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const int region = x < 3 ? 0 : (x < 6 ? 1 : 2);
          const int voxel = x + nx * (y + ny * z);
          const double phase = 0.37 * ((voxel * 7919) % 13) / 13.0;
          samples[static_cast<std::size_t>(voxel) + static_cast<std::size_t>(t) * nx * ny * nz] =
              static_cast<float>(100 + 10 * std::sin(2 * M_PI * (region + 1) * t / nt + phase));
        }
  const double millimetres[3] = {3, 3, 3};
  nifti_fixtures::writeImage(path, nx, ny, nz, nt, NIFTI_TYPE_FLOAT32, samples.data(), millimetres,
                             2.0);
}

std::vector<std::string> clusteringArgs(const std::string& run, const std::string& out) {
  return {"--vtc", run, "--clusters", "3", "--seed", "1", "--batch", "--out", out};
}

TEST(RunLibrary, AnInProcessInvocationWritesWhatTheProgramWrites) {
  test_files::TempDir dir("run_library");
  const std::string run = dir.file("run.nii");
  writeThreeRegionRun(run);

  const host_process::Outcome program =
      host_process::runProgram(kHost, dir.path(), clusteringArgs(run, dir.file("program.nii")), 60);
  ASSERT_EQ(program.status, 0) << program.err;

  for (const char* stem : {"first", "second"}) {
    std::vector<std::string> argv = {"mzhost"};
    for (const std::string& a : clusteringArgs(run, dir.file(std::string(stem) + ".nii")))
      argv.push_back(a);
    ASSERT_EQ(mzhost::runMzhost(argv), 0) << stem;
    for (const char* suffix : {".nii", "_centres.tsv", "_dseg.nii.gz", "_dseg.tsv"}) {
      const std::string ours = dir.file(std::string(stem) + suffix);
      ASSERT_TRUE(test_files::exists(ours)) << ours;
      EXPECT_EQ(test_files::readFile(ours),
                test_files::readFile(dir.file(std::string("program") + suffix)))
          << stem << suffix;
    }
  }
}

}  // namespace
