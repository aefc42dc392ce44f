// Loses one allocation on purpose. The sanitized build runs it to show that the leak checker
// is on and that a leak fails the process that has it, with the status CTest sees.
#include <cstdio>
#include <cstdlib>

int main() {
  void* lost = std::malloc(64);
  std::printf("allocated %p\n", lost);
  lost = nullptr;
  return 0;
}
