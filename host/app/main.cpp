// mzhost: plays the host application for the clustering plug-in on the command line (run.h).
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  return mzhost::runMzhost(std::vector<std::string>(argv, argv + argc));
}
