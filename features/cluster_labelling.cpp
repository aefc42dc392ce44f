// Spatial cluster labelling: the index-list utilities, the labeller nclu3D and the clustered
// share per map. nclu3D reaches a voxel's neighbours through an index of grid cells instead of
// scanning every supra-threshold voxel, and merges groups with a union-find, so its expected
// cost grows linearly with the number of supra-threshold voxels; the groups it forms are those
// of the seed-and-merge rule, storage-order dependence included (see the note above nclu3D).
#include "fuzzy_clustering/cluster_labelling.h"

#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzy_clustering/arrays.h"

namespace {

// A heap index list of `count` ints; null for an empty list. A failed request ends the process
// through nrerror with `message`, like every other allocation of the library.
int* allocateIndexList(std::size_t count, const char* message) {
  if (count == 0) return nullptr;
  int* list = static_cast<int*>(std::malloc(count * sizeof(int)));
  if (!list) nrerror(message);
  return list;
}

// Index list of the values that stand to the constant as mode asks; `value(j)` gives value j
// as a float.
template <class Value>
int* selectIndices(int mode, Value value, int n, float constant, int& count, const char* message) {
  auto selected = [&](int j) {
    const float x = value(j);
    if (mode == 0) return x < constant;
    if (mode == 1) return x == constant;
    return x > constant;
  };
  count = 0;
  for (int j = 0; j < n; j++)
    if (selected(j)) count++;
  int* list = allocateIndexList(static_cast<std::size_t>(count), message);
  int k = 0;
  for (int j = 0; j < n && k < count; j++)
    if (selected(j)) list[k++] = j;
  return list;
}

}  // namespace

int FindMinimum(int* v, int n, int& position) {
  int m = v[0];
  position = 0;
  for (int j = 1; j < n; j++) {
    if (v[j] < m) {
      m = v[j];
      position = j;
    }
  }
  return m;
}

int FindMaximum(int* v, int n, int& position) {
  int m = v[0];
  position = 0;
  for (int j = 1; j < n; j++) {
    if (v[j] > m) {
      m = v[j];
      position = j;
    }
  }
  return m;
}

int* ConcatenateVector(int* a, int na, int* b, int nb, int* c, int nc) {
  const std::size_t la = na > 0 ? static_cast<std::size_t>(na) : 0;
  const std::size_t lb = nb > 0 ? static_cast<std::size_t>(nb) : 0;
  const std::size_t lc = nc > 0 ? static_cast<std::size_t>(nc) : 0;
  int* list = allocateIndexList(la + lb + lc, "allocation failure in ConcatenateVector()");
  if (la) std::memcpy(list, a, la * sizeof(int));
  if (lb) std::memcpy(list + la, b, lb * sizeof(int));
  if (lc) std::memcpy(list + la + lb, c, lc * sizeof(int));
  return list;
}

int* CompareVec2Const(int mode, float* v, int n, float constant, int& count) {
  return selectIndices(
      mode, [v](int j) { return v[j]; }, n, constant, count,
      "allocation failure in CompareVec2Const()");
}

int* CompareiVec2Const(int mode, int* v, int n, float constant, int& count) {
  return selectIndices(
      mode, [v](int j) { return static_cast<float>(v[j]); }, n, constant, count,
      "allocation failure in CompareiVec2Const()");
}

namespace {

// How the labeller reproduces the seed-and-merge rule.
//
// A cell is the set of supra-threshold voxels that share one coordinate triple. Touching is a
// property of coordinates alone, so a voxel touches a seed exactly when its cell lies in the
// 3 x 3 x 3 block of cells around the seed's; voxels of one cell touch each other.
//  1. A cell is always labelled as a whole, with one label. Initially no cell is labelled. The
//     step of a seed labels every voxel of every cell in its block, and a merge relabels every
//     voxel of a group it meets, which is made of whole cells by induction; no other label
//     changes.
//  2. So a voxel is a seed exactly when its cell is still unlabelled at its turn: only the first
//     voxel of a cell in storage order can be one, and it is one unless an earlier seed's block
//     reached its cell.
//  3. The step of a seed puts its block's unlabelled cells and the whole groups of its block's
//     labelled cells into one new group and leaves every other group as it was. That is a
//     union of sets, the same whatever order the block is walked in.
//  4. The rule names each group after the newest seed that reached it, but the names reach no
//     output: a label with c voxels, c >= 1 and c >= the minimum size, counts once and gives
//     its voxels the size c, so the kept count and the result depend on the groups alone.
// Hence seeds taken in storage order, each joining the cells of its block in a union-find, give
// exactly the rule's groups, and any member may stand for a group after a merge: the hash
// table's union joins by rank, the grid's keeps the representative of the group a seed meets,
// both to keep the paths short. Every cell is reached by a seed only from the at most
// 27 cells of its block, each of which holds at most one seed (point 2), so the expected cost is
// linear in the number of supra-threshold voxels.
//
// Coordinates are compared as the integers they are. (Comparing float copies, as a plain
// reading does, is the same for coordinates of magnitude below 2^24; beyond it the rounded
// copies would split duplicates and touching voxels and join voxels two apart.)

const char kLabellerAllocation[] = "allocation failure in nclu3D()";

// Working arrays of one call of the labeller in one block, sized before any of them is used,
// and released with its scope: the grid, or the per-voxel arrays and the hash table.
//
// Why blocks: in a fresh process every page a call touches for the first time costs a page
// fault, and a labeller of a few hundred thousand voxels touches thousands of pages spread over
// a dozen separate requests. A large block is mapped from the system directly and populated
// in one request (in huge pages where the system offers them on request), which costs a small
// fraction of the faults; a small block comes from the C heap. A mapped block arrives zeroed,
// so arrays that must start at zero are cleared only when the block came from the heap.
// An exhausted heap ends the process through nrerror, like every allocation of the library.
class ScratchBlock {
 public:
  // Reserves room for `count` elements of T at the next 16-byte boundary; returns its offset.
  template <class T>
  std::size_t reserve(std::size_t count) {
    const std::size_t at = (bytes_ + 15) & ~std::size_t{15};
    bytes_ = at + (count > 0 ? count : 1) * sizeof(T);
    return at;
  }

  // Allocates the block after every reserve().
  void allocate();
  ~ScratchBlock();

  // The array reserved at `offset`; with zeroed, its first `count` elements are 0.
  template <class T>
  T* at(std::size_t offset, std::size_t count = 0, bool zeroed = false) const {
    T* p = reinterpret_cast<T*>(base_ + offset);
    if (zeroed && !mapped_ && count > 0) std::memset(static_cast<void*>(p), 0, count * sizeof(T));
    return p;
  }

  ScratchBlock() = default;
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

 private:
  // Below this many bytes the C heap serves the block from memory it already holds.
  static constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  unsigned char* base_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t mappedBytes_ = 0;
  bool mapped_ = false;
};

void ScratchBlock::allocate() {
  if (bytes_ >= kMappedFrom) {
    mappedBytes_ = (bytes_ + 4095) & ~std::size_t{4095};
    // A block of huge pages starts at a huge-page boundary: map a little more, keep the part
    // from the first boundary on.
    const bool huge = mappedBytes_ >= kHugePage;
    const std::size_t request = huge ? mappedBytes_ + kHugePage : mappedBytes_;
    void* p = ::mmap(nullptr, request, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      unsigned char* start = static_cast<unsigned char*>(p);
      if (huge) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(start);
        const std::size_t head = ((at + kHugePage - 1) & ~(kHugePage - 1)) - at;
        if (head > 0) ::munmap(start, head);
        if (kHugePage - head > 0) ::munmap(start + head + mappedBytes_, kHugePage - head);
        start += head;
#ifdef MADV_HUGEPAGE
        ::madvise(start, mappedBytes_, MADV_HUGEPAGE);
#endif
      }
#ifdef MADV_POPULATE_WRITE
      // Older kernels refuse the request; the pages then come one fault at a time.
      ::madvise(start, mappedBytes_, MADV_POPULATE_WRITE);
#endif
      base_ = start;
      mapped_ = true;
      return;
    }
  }
  base_ = static_cast<unsigned char*>(std::malloc(bytes_ > 0 ? bytes_ : 1));
  if (!base_) nrerror(kLabellerAllocation);
}

ScratchBlock::~ScratchBlock() {
  if (mapped_)
    ::munmap(base_, mappedBytes_);
  else
    std::free(base_);
}

// The union-find over cells. parent[c] is kUnreached until a seed's block reaches cell c; a
// group's representative is its own parent. Ranks are kept for representatives only.
const int kUnreached = -1;

int representative(int* parent, int c) {
  while (parent[c] != c) {
    parent[c] = parent[parent[c]];  // path halving
    c = parent[c];
  }
  return c;
}

// Joins the groups of representatives a and b; returns the new representative.
int join(int* parent, unsigned char* rank, int a, int b) {
  if (rank[a] < rank[b]) {
    parent[a] = b;
    return b;
  }
  if (rank[a] == rank[b]) rank[a]++;
  parent[b] = a;
  return a;
}

// Seeds in storage order, each joining the cells of its block. `block(c, visit)` calls visit(d)
// for every cell d other than c whose coordinates differ from c's by at most 1 on each axis.
template <class Block>
void growGroups(const int* cellOfVoxel, int m, int* parent, unsigned char* rank, Block block) {
  for (int k = 0; k < m; k++) {
    const int c = cellOfVoxel[k];
    if (parent[c] != kUnreached) continue;  // labelled before its turn: never a seed
    parent[c] = c;
    rank[c] = 0;
    int root = c;
    block(c, [&](int d) {
      if (parent[d] == kUnreached) {
        parent[d] = root;
        return;
      }
      const int r = representative(parent, d);
      if (r != root) root = join(parent, rank, root, r);
    });
  }
}

// A dense grid is laid over the bounding box, padded by one cell on each side, when it holds
// at most this many cells per supra-threshold voxel, plus this many per voxel of the map (a
// map that lists every voxel of its grid gets one), plus a small allowance: its memory stays
// proportional to the arrays the caller hands in. Wider, sparser boxes use the hash table.
const double kDenseCellsPerSupraVoxel = 32.0;
const double kDenseCellsPerMapVoxel = 4.0;
const double kDenseAllowance = 65536.0;

// Open-addressing hash table from coordinate triples to cells, for sparse or far-flung boxes.
class CellTable {
 public:
  struct Slot {
    int x, y, z, cell;
  };

  // A power of two of at least twice the number of keys: short probe runs.
  static std::size_t capacityFor(int m) {
    std::size_t capacity = 16;
    while (capacity < 2 * static_cast<std::size_t>(m)) capacity *= 2;
    return capacity;
  }

  // A table over `slots`, capacityFor(m) of them, which it empties.
  CellTable(Slot* slots, int m) : mask_(capacityFor(m) - 1), slots_(slots) {
    for (std::size_t i = 0; i <= mask_; i++) slots_[i].cell = kUnreached;
  }

  // The cell at (x, y, z), or kUnreached when there is none.
  int find(std::int64_t x, std::int64_t y, std::int64_t z) const {
    if (!fitsInt(x) || !fitsInt(y) || !fitsInt(z)) return kUnreached;
    for (std::size_t i = slotOf(x, y, z);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.cell == kUnreached) return kUnreached;
      if (s.x == x && s.y == y && s.z == z) return s.cell;
    }
  }

  // The cell at (x, y, z); a new one numbered `next` when there is none yet.
  int insert(int x, int y, int z, int next) {
    for (std::size_t i = slotOf(x, y, z);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.cell == kUnreached) {
        s = Slot{x, y, z, next};
        return next;
      }
      if (s.x == x && s.y == y && s.z == z) return s.cell;
    }
  }

 private:
  static bool fitsInt(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }
  std::size_t slotOf(std::int64_t x, std::int64_t y, std::int64_t z) const {
    std::uint64_t h = static_cast<std::uint32_t>(x) * 0x9E3779B97F4A7C15ull +
                      static_cast<std::uint32_t>(y) * 0xC2B2AE3D27D4EB4Full +
                      static_cast<std::uint32_t>(z) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & mask_;
  }

  std::size_t mask_;
  Slot* slots_;
};

// The cells of the supra-threshold voxels, numbered in order of their first voxel:
// cellOfVoxel[k] is voxel k's cell, count[c] the voxels of cell c, parent[c] its union-find
// link (kUnreached until a seed's block reaches it).
struct Cells {
  int* cellOfVoxel;
  int* count;
  int* parent;
  unsigned char* rank;
  int cells = 0;

  // Puts voxel k into cell c, which is either known or the next new one.
  void add(int k, int c) {
    if (c == cells) {
      count[c] = 0;
      parent[c] = kUnreached;
      cells++;
    }
    cellOfVoxel[k] = c;
    count[c]++;
  }
};

// Groups the m voxels at xyz through the hash table over `slots`; cellXyz has room for the
// coordinates of m cells.
void groupThroughTable(const int* xyz, int m, CellTable::Slot* slots, int* cellXyz, Cells& cells) {
  CellTable table(slots, m);
  for (int k = 0; k < m; k++) {
    const int x = xyz[3 * k], y = xyz[3 * k + 1], z = xyz[3 * k + 2];
    const int c = table.insert(x, y, z, cells.cells);
    if (c == cells.cells) {
      cellXyz[3 * c] = x;
      cellXyz[3 * c + 1] = y;
      cellXyz[3 * c + 2] = z;
    }
    cells.add(k, c);
  }
  growGroups(cells.cellOfVoxel, m, cells.parent, cells.rank, [&](int c, auto visit) {
    const std::int64_t x = cellXyz[3 * c], y = cellXyz[3 * c + 1], z = cellXyz[3 * c + 2];
    for (int dz = -1; dz <= 1; dz++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          if (dx == 0 && dy == 0 && dz == 0) continue;
          const int d = table.find(x + dx, y + dy, z + dz);
          if (d != kUnreached) visit(d);
        }
  });
}

// The indices of the supra-threshold voxels in storage order, into list[0..m-1]; returns m.
// Every index is stored and only a supra-threshold one moves the count on (which stays at most
// v, and below n while any voxel is left to store), so the walk has no branch to mispredict.
// With m = 0 only list[0] was written.
int listSupraThreshold(const float* map, int n, float threshold, int* list) {
  int k = 0;
  for (int v = 0; v < n; v++) {
    list[k] = v;
    k += map[v] > threshold ? 1 : 0;
  }
  return k;
}

// The coordinates of a supra-threshold voxel relative to the first one's, packed into one
// 32-bit word: 11 bits for x and y, 10 for z. Maps whose voxels lie further from the first one
// than a word holds have their rows read again from the caller instead.
struct PackedOffsets {
  static bool fits(std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    return dx >= -1024 && dx < 1024 && dy >= -1024 && dy < 1024 && dz >= -512 && dz < 512;
  }
  static int pack(std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    const std::uint32_t word = static_cast<std::uint32_t>(dx + 1024) |
                               static_cast<std::uint32_t>(dy + 1024) << 11 |
                               static_cast<std::uint32_t>(dz + 512) << 22;
    int packed;
    std::memcpy(&packed, &word, sizeof packed);
    return packed;
  }
  static void unpack(int packed, std::int64_t* d) {
    std::uint32_t word;
    std::memcpy(&word, &packed, sizeof word);
    d[0] = static_cast<std::int64_t>(word & 2047) - 1024;
    d[1] = static_cast<std::int64_t>(word >> 11 & 2047) - 1024;
    d[2] = static_cast<std::int64_t>(word >> 22) - 512;
  }
};

// Reads the coordinate rows of the m listed voxels once, each fetched ahead (the caller's rows
// may lie anywhere in memory, one cache miss each), for their bounding box lo..hi and the first
// one's coordinates. Each voxel's packed offsets from the first replace its index in the list
// while every one so far fits; returns how many did.
int boundListed(int** coords, int* list, int m, int* first, int* lo, int* hi) {
  constexpr int kRowAhead = 8, kPointerAhead = 16;
  for (int a = 0; a < 3; a++) {
    first[a] = coords[list[0]][a];
    lo[a] = INT_MAX;
    hi[a] = INT_MIN;
  }
  int packed = 0;
  for (int k = 0; k < m; k++) {
    if (k + kPointerAhead < m) __builtin_prefetch(&coords[list[k + kPointerAhead]]);
    if (k + kRowAhead < m) __builtin_prefetch(coords[list[k + kRowAhead]]);
    const int* row = coords[list[k]];
    std::int64_t d[3];
    for (int a = 0; a < 3; a++) {
      const int c = row[a];
      d[a] = static_cast<std::int64_t>(c) - first[a];
      lo[a] = c < lo[a] ? c : lo[a];
      hi[a] = c > hi[a] ? c : hi[a];
    }
    if (packed == k && PackedOffsets::fits(d[0], d[1], d[2])) {
      list[k] = PackedOffsets::pack(d[0], d[1], d[2]);
      packed++;
    }
  }
  return packed;
}

// The labeller over a dense grid of the padded bounding box, for boxes of at most INT_MAX cells.
//
// The grid is the only array it allocates, and it is the union-find itself: a cell's entry is 0
// where no supra-threshold voxel lies, minus the number of its voxels while no seed's block
// has reached it, and the position of its parent once one has (a representative is its own
// parent; position 0 is padding, so a link is never 0). When every cell is reached, the
// entries of the representatives become minus their groups' sizes. The padding lets every
// block read its 26 neighbours without a bounds test.
//
// The grid position of the k-th supra-threshold voxel is kept in result[k] (k <= the voxel's
// own index), an array of the caller's that is already in memory, where its index and then its
// packed offsets were; the results are written last, from the end of the map down, so that
// every position is read before its place is written.
// Why so few arrays: in a fresh process every page touched for the first time costs a fault,
// and a map's own arrays are already in memory.
class GridLabeller {
 public:
  GridLabeller(int* grid, int* position, const int* lo, const std::int64_t* side)
      : grid_(grid), position_(position), side0_(side[0]), side1_(side[1]) {
    for (int a = 0; a < 3; a++) origin_[a] = static_cast<std::int64_t>(lo[a]) - 1;
    int o = 0;
    for (int dz = -1; dz <= 1; dz++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
          if (dx != 0 || dy != 0 || dz != 0)
            offset_[o++] = static_cast<int>(dx + side0_ * (dy + side1_ * dz));
  }

  // Places the m listed voxels, each cell counting its voxels. Entry k holds the voxel's
  // packed offsets from the first one's coordinates `first` for k < packed, and its index in
  // the map, whose row the caller holds, from there on; it receives the voxel's position.
  void place(int m, int packed, const int* first, int** coords) {
    const std::int64_t base = positionOf(first[0], first[1], first[2]);
    for (int k = 0; k < packed; k++) {
      std::int64_t d[3];
      PackedOffsets::unpack(position_[k], d);
      put(k, static_cast<int>(base + d[0] + side0_ * (d[1] + side1_ * d[2])));
    }
    constexpr int kRowAhead = 8;
    for (int k = packed; k < m; k++) {
      if (k + kRowAhead < m) __builtin_prefetch(coords[position_[k + kRowAhead]]);
      const int* row = coords[position_[k]];
      put(k, static_cast<int>(positionOf(row[0], row[1], row[2])));
    }
  }

  // Seeds in storage order, each joining the cells of its block. A met group keeps its
  // representative and the seed's group goes under it, so that a group grown seed by seed keeps
  // its first representative and its links stay short.
  void grow(int m) {
    for (int k = 0; k < m; k++) {
      const int c = position_[k];
      if (grid_[c] > 0) continue;  // labelled before its turn: never a seed
      grid_[c] = c;
      int root = c;
      for (int q = 0; q < 26; q++) {
        const int d = c + offset_[q];
        const int e = grid_[d];
        if (e == 0 || e == root) continue;
        if (e < 0) {
          grid_[d] = root;
          continue;
        }
        const int r = representative(d);
        if (r != root) {
          grid_[root] = r;
          root = r;
        }
      }
    }
  }

  // Counts each group's voxels at its representative (as minus the count) and replaces each
  // voxel's position with its representative's; returns the number of groups that reach
  // minSize voxels, each counted once, as its count passes through max(minSize, 1).
  int size(int m, int minSize) {
    const int countedAt = minSize > 1 ? minSize : 1;
    int kept = 0;
    for (int k = 0; k < m; k++) {
      const int r = representative(position_[k]);
      grid_[r] = grid_[r] > 0 ? -1 : grid_[r] - 1;
      if (-grid_[r] == countedAt) kept++;
      position_[k] = r;
    }
    return kept;
  }

  // Every voxel's result, from the last voxel down: its group's size where it is above the
  // threshold and its group has at least minSize voxels, else 0. The k-th supra-threshold
  // voxel lies at index k or later, so result[v] is written only after every position from v
  // on has been read. No branch: each voxel reads the size at the position of the next
  // supra-threshold voxel below it (or at the first one), and keeps it only if it is one.
  void write(const float* map, int n, int m, float threshold, int minSize, int* result) const {
    for (int v = n - 1, k = m - 1; v >= 0; v--) {
      const bool supra = map[v] > threshold;
      const int s = -grid_[position_[k > 0 ? k : 0]];
      result[v] = supra && s >= minSize ? s : 0;
      k -= supra ? 1 : 0;
    }
  }

 private:
  std::int64_t positionOf(int x, int y, int z) const {
    return (x - origin_[0]) + side0_ * ((y - origin_[1]) + side1_ * (z - origin_[2]));
  }
  void put(int k, int p) {
    position_[k] = p;
    grid_[p]--;
  }

  // The representative of cell c, halving the path on the way. A representative is its own
  // parent while the groups grow, and holds minus its size (a negative entry) once sized.
  int representative(int c) {
    for (;;) {
      const int parent = grid_[c];
      if (parent < 0 || parent == c) return c;
      const int grandparent = grid_[parent];
      if (grandparent < 0 || grandparent == parent) return parent;
      grid_[c] = grandparent;
      c = grandparent;
    }
  }

  int* grid_;
  int* position_;
  std::int64_t side0_, side1_;
  std::int64_t origin_[3];
  int offset_[26];
};

// The labeller over the grid, with result as boundListed left it: `packed` voxels' offsets from
// `first`, then the others' indices.
int labelThroughGrid(const float* map, int** coords, int n, float threshold, int minSize, int m,
                     int packed, const int* first, const int* lo, const std::int64_t* side,
                     std::size_t boxCells, int* result) {
  ScratchBlock block;
  const std::size_t atGrid = block.reserve<int>(boxCells);
  block.allocate();
  GridLabeller labeller(block.at<int>(atGrid, boxCells, true), result, lo, side);
  labeller.place(m, packed, first, coords);
  labeller.grow(m);
  const int kept = labeller.size(m, minSize);
  labeller.write(map, n, m, threshold, minSize, result);
  return kept;
}

// Every cell has been reached (its first voxel was a seed or lay in a seed's block). Sums
// each group's voxels at its representative into `size` (zeroed, room for every cell), writes
// each supra-threshold voxel's group size into result where the group has at least minSize
// voxels, and returns the number of such groups.
int keepLargeGroups(Cells& cells, int* size, const int* supra, int m, int minSize, int* result) {
  const int cellCount = cells.cells;
  int* parent = cells.parent;
  for (int c = 0; c < cellCount; c++) {
    parent[c] = representative(parent, c);
    size[parent[c]] += cells.count[c];
  }
  int kept = 0;
  for (int c = 0; c < cellCount; c++)
    if (parent[c] == c && size[c] >= minSize) kept++;
  for (int k = 0; k < m; k++) {
    const int s = size[parent[cells.cellOfVoxel[k]]];
    result[supra[k]] = s >= minSize ? s : 0;
  }
  return kept;
}

// The labeller through the hash table, for sparse or far-flung boxes: the m supra-threshold
// voxels' indices and coordinates are gathered once into a block sized from their number.
int labelThroughTable(const float* map, int** coords, int n, float threshold, int minSize, int m,
                      int* result) {
  for (int v = 0; v < n; v++) result[v] = 0;
  const std::size_t ms = static_cast<std::size_t>(m);
  ScratchBlock perVoxel;
  const std::size_t atSupra = perVoxel.reserve<int>(ms), atXyz = perVoxel.reserve<int>(3 * ms),
                    atCellOfVoxel = perVoxel.reserve<int>(ms), atCount = perVoxel.reserve<int>(ms),
                    atParent = perVoxel.reserve<int>(ms), atSize = perVoxel.reserve<int>(ms),
                    atRank = perVoxel.reserve<unsigned char>(ms),
                    atSlots = perVoxel.reserve<CellTable::Slot>(CellTable::capacityFor(m)),
                    atCellXyz = perVoxel.reserve<int>(3 * ms);
  perVoxel.allocate();
  int* supra = perVoxel.at<int>(atSupra);
  int* xyz = perVoxel.at<int>(atXyz);
  Cells cells{perVoxel.at<int>(atCellOfVoxel), perVoxel.at<int>(atCount),
              perVoxel.at<int>(atParent), perVoxel.at<unsigned char>(atRank)};
  for (int v = 0, k = 0; v < n; v++) {
    if (!(map[v] > threshold)) continue;
    const int* row = coords[v];
    for (int a = 0; a < 3; a++) xyz[3 * k + a] = row[a];
    supra[k++] = v;
  }
  groupThroughTable(xyz, m, perVoxel.at<CellTable::Slot>(atSlots), perVoxel.at<int>(atCellXyz),
                    cells);
  int* size = perVoxel.at<int>(atSize, static_cast<std::size_t>(cells.cells), true);
  return keepLargeGroups(cells, size, supra, m, minSize, result);
}

}  // namespace

int nclu3D(float* map, int** coords, int n, float threshold, int minSize, int* result) {
  if (n <= 0) return 0;
  // The supra-threshold voxels' indices, then their packed offsets, then their grid positions
  // take the place of the results until these are written. Without any such voxel the one
  // entry written is put back.
  const int untouched = result[0];
  const int m = listSupraThreshold(map, n, threshold, result);
  if (m == 0) {
    result[0] = untouched;
    return 0;
  }
  int first[3], lo[3], hi[3];
  const int packed = boundListed(coords, result, m, first, lo, hi);
  std::int64_t side[3];
  for (int a = 0; a < 3; a++) side[a] = static_cast<std::int64_t>(hi[a]) - lo[a] + 3;
  const double boxCells =
      static_cast<double>(side[0]) * static_cast<double>(side[1]) * static_cast<double>(side[2]);
  const bool dense =
      boxCells <= kDenseCellsPerSupraVoxel * m + kDenseCellsPerMapVoxel * n + kDenseAllowance &&
      boxCells <= static_cast<double>(INT_MAX);
  if (dense)
    return labelThroughGrid(map, coords, n, threshold, minSize, m, packed, first, lo, side,
                            static_cast<std::size_t>(boxCells), result);
  return labelThroughTable(map, coords, n, threshold, minSize, m, result);
}

void clustering(float** maps, int** coords, int nmaps, int n, float threshold, int minSize,
                float* ratios) {
  if (n <= 0) {
    for (int i = 0; i < nmaps; i++) ratios[i] = 0.0f;
    return;
  }
  float* part = vector(0, n - 1);
  int* labelled = ivector(0, n - 1);

  // Labels one signed part of a map and counts its voxels in kept clusters; `supra` receives
  // the number of the part's voxels above threshold by magnitude.
  auto clusteredVoxels = [&](int& supra) {
    supra = 0;
    for (int v = 0; v < n; v++)
      if (std::fabs(part[v]) > threshold) supra++;
    if (supra == 0) return 0;
    for (int v = 0; v < n; v++) labelled[v] = 0;
    nclu3D(part, coords, n, threshold, minSize, labelled);
    int c = 0;
    for (int v = 0; v < n; v++)
      if (labelled[v] > 0) c++;
    return c;
  };

  for (int i = 0; i < nmaps; i++) {
    for (int v = 0; v < n; v++) part[v] = maps[i][v] > 0.0f ? maps[i][v] : 0.0f;
    int kPositive;
    int c = clusteredVoxels(kPositive);
    for (int v = 0; v < n; v++) part[v] = maps[i][v] < 0.0f ? -maps[i][v] : 0.0f;
    int kNegative;
    c += clusteredVoxels(kNegative);
    const double supra = static_cast<double>(kPositive) + static_cast<double>(kNegative);
    // With no supra-threshold voxel nothing lies in a cluster: the share is 0, not 0 / 0.
    ratios[i] = supra > 0.0 ? static_cast<float>(static_cast<double>(c) / supra) : 0.0f;
  }

  free_ivector(labelled, 0, n - 1);
  free_vector(part, 0, n - 1);
}
