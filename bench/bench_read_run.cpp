// Reading a compressed run, stage by stage, in this fresh process: inflating the file alone
// with zlib (as the NIfTI library reads it), with our ISA-L reader, and with libdeflate's
// whole-buffer inflater (which needs the whole uncompressed run in memory besides), then the
// host's whole read of the run (inflate, convert, transpose) from the .nii.gz and from an
// uncompressed copy, which leaves out the inflating.
//
// Usage: bench_read_run RUN.nii.gz RUN.nii
// Prints "SAMPLE <stage> <seconds>" lines.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gzip_input.h"
#include "host_state.h"
#include "nifti_io.h"

#ifdef MZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

template <class F>
double seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

void sample(const char* stage, double s) { std::printf("SAMPLE\t%s\t%.9f\n", stage, s); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_read_run RUN.nii.gz RUN.nii\n");
    return 2;
  }
  const std::string compressed = argv[1], plain = argv[2];
  std::vector<unsigned char> chunk(std::size_t{4} << 20);
  std::size_t total = 0;
  sample("inflate_zlib", seconds([&] {
           gzFile file = gzopen(compressed.c_str(), "rb");
           gzbuffer(file, 1 << 17);
           int got;
           while ((got = gzread(file, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0)
             total += static_cast<std::size_t>(got);
           gzclose(file);
         }));
  sample("inflate_isal", seconds([&] {
           mzhost::GzipInput input;
           if (!input.open(compressed)) return;
           while (input.read(chunk.data(), chunk.size()) == chunk.size()) {
           }
         }));
#ifdef MZ_HAVE_LIBDEFLATE
  {
    std::ifstream file(compressed, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    std::vector<unsigned char> out(total);
    sample("inflate_libdeflate", seconds([&] {
             libdeflate_decompressor* d = libdeflate_alloc_decompressor();
             std::size_t got = 0;
             libdeflate_gzip_decompress(d, bytes.data(), bytes.size(), out.data(), out.size(),
                                        &got);
             libdeflate_free_decompressor(d);
           }));
  }
#endif
  mzhost::VtcDocument run;
  std::string reason;
  sample("read_gz", seconds([&] { mzhost::readRunNifti(compressed, run, reason); }));
  mzhost::VtcDocument again;
  sample("read_nii", seconds([&] { mzhost::readRunNifti(plain, again, reason); }));
  return 0;
}
