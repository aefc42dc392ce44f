// The voxel table file, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/voxel_table.h"

namespace {

// A folder of its own under the system's temporary folder, removed with its files.
class TableFolder {
 public:
  TableFolder() {
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array; on failure it
    // returns null and path_ stays empty.
    char pattern[] = "/tmp/voxel_table_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made) path_ = made;
  }
  ~TableFolder() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that can't be opened reads as an empty string, just like an empty file.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes rows (the first holding only the count) through an imatrix from 1.
void writeTable(const std::string& path, const std::vector<std::vector<int>>& rows, int nRows,
                int nCols) {
  // At least one row is allocated, so the matrix range 1..allocated is never empty.
  const long allocated = rows.empty() ? 1 : static_cast<long>(rows.size());
  int** m = imatrix(1, allocated, 1, nCols);
  // Cells past the end of a short row become 0: {2} is stored as 2, 0, 0.
  for (long i = 1; i <= allocated; i++)
    for (int j = 1; j <= nCols; j++)
      m[i][j] = i <= static_cast<long>(rows.size()) && j <= static_cast<int>(rows[i - 1].size())
                    ? rows[i - 1][j - 1]
                    : 0;
  // The copy gives the call a writable, null-terminated name.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  WriteVoxMatrix2File(name.data(), m, nRows, nCols);
  free_imatrix(m, 1, allocated, 1, nCols);
}

}  // namespace

TEST(VoxelTable, WritesTheCountLineAndOneLinePerVoxel) {
  struct Case {
    std::vector<std::vector<int>> rows;
    int nRows;
    const char* want;
  };
  // nRows includes the count line, so two voxels need 3. The count is padded to six characters and
  // coordinates to five, each followed by a space; 123456 overruns its five and is printed whole.
  const Case cases[] = {
      {{{2}, {1, 1, 1}, {12, 3, 40}}, 3, "     2 \n    1     1     1 \n   12     3    40 \n"},
      {{{1234567}}, 1, "1234567 \n"},                                 // wider than its field
      {{{5}, {-5, 123456, 0}}, 2, "     5 \n   -5 123456     0 \n"},  // sign inside the field
      {{{3}}, 1, "     3 \n"},
      {{{9}, {1, 2, 3}}, 0, ""},
      {{{9}, {1, 2, 3}}, -2, ""},
  };
  TableFolder folder;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = folder.file("table" + std::to_string(n++) + ".vox");
    writeTable(path, c.rows, c.nRows, 3);
    // n has already moved on, so table0.vox is reported as case 1.
    EXPECT_EQ(contentsOf(path), c.want) << "case " << n;
  }
}

TEST(VoxelTable, ReplacesAnEarlierFile) {
  TableFolder folder;
  const std::string path = folder.file("Clustering.vox");
  writeTable(path, {{2}, {1, 1, 1}, {2, 1, 1}}, 3, 3);
  // The second table is shorter, 27 bytes after 46, so leftovers of the first would show.
  writeTable(path, {{1}, {7, 8, 9}}, 2, 3);
  EXPECT_EQ(contentsOf(path), "     1 \n    7     8     9 \n");
}

TEST(VoxelTable, AFileThatCannotBeOpenedIsSilentlySkipped) {
  TableFolder folder;
  const std::string path = folder.file("no-such-folder/Clustering.vox");
  writeTable(path, {{1}, {1, 1, 1}}, 2, 3);
  EXPECT_FALSE(std::ifstream(path).good());
}
