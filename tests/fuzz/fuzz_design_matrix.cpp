// Fuzzes the design matrix reader. The first two bytes choose the row and column counts the
// caller asks for (0..15 rows, 0..11 columns); the rest is the file. Every row is an
// allocation of its own of exactly C floats, so a write past column C-1 or past row R-1 is a
// heap overflow that AddressSanitizer reports.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input_file.h"
#include "fuzzy_clustering/design_matrix.h"

namespace {
// Untouched cells keep this value; written ones are finite numbers.
constexpr float kUntouched = -12345.0f;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int R = data[0] % 16;
  const int C = data[1] % 12;
  std::string path = fuzzing::InputFolder::get().write("matrix.rtc", data + 2, size - 2);

  std::vector<std::unique_ptr<float[]>> rows;
  std::vector<float*> pointers(static_cast<std::size_t>(R) + 1, nullptr);
  for (int r = 0; r < R; r++) {
    rows.emplace_back(new float[C]);
    for (int j = 0; j < C; j++) rows.back()[j] = kUntouched;
    pointers[r] = rows.back().get();
  }
  ReadFloatMatrixFromRtc(path.data(), pointers.data(), R, C);

  // A field holds one digit and six decimals of any characters, so every value read is
  // finite and far below 1000 in magnitude.
  for (int r = 0; r < R; r++)
    for (int j = 0; j < C; j++) {
      const float v = pointers[r][j];
      if (v != kUntouched && !(std::fabs(v) < 1000.0f)) std::abort();
    }
  return 0;
}
