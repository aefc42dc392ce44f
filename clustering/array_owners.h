// Owners of the session's offset-indexed arrays.
//
// Each owner holds at most one array together with the bounds it was allocated with and
// releases it with the matching free_ function when it is reset, reassigned or goes out of
// scope. A stage that ends early therefore leaves nothing behind: whatever it allocated is
// released on the way out. Owners move but do not copy. Allocation failures end the process
// through nrerror, as every allocator does.
//
// liveSessionArrays() counts the arrays that owners hold at this moment across the process;
// it is 0 whenever no session is running, which lets tests check every way out of a session.
#pragma once

#include <atomic>

#include "fuzzy_clustering/arrays.h"

// Atomic: runs of the engine on several threads at once (a sweep's counts side by side)
// allocate and release owners concurrently.
namespace session_arrays {
inline std::atomic<long> live{0};
}  // namespace session_arrays

inline long liveSessionArrays() { return session_arrays::live; }

template <class T, T* (*Allocate)(long, long), void (*Release)(T*, long, long)>
class VectorOwner {
 public:
  VectorOwner() = default;
  VectorOwner(long low, long high) { allocate(low, high); }
  VectorOwner(const VectorOwner&) = delete;
  VectorOwner& operator=(const VectorOwner&) = delete;
  VectorOwner(VectorOwner&& other) noexcept { take(other); }
  VectorOwner& operator=(VectorOwner&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~VectorOwner() { reset(); }

  // Releases what is held, then allocates low..high.
  void allocate(long low, long high) {
    reset();
    data_ = Allocate(low, high);
    low_ = low;
    high_ = high;
    ++session_arrays::live;
  }
  void reset() {
    if (!data_) return;
    Release(data_, low_, high_);
    data_ = nullptr;
    --session_arrays::live;
  }

  T* get() const { return data_; }
  T& operator[](long i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void take(VectorOwner& other) {
    data_ = other.data_;
    low_ = other.low_;
    high_ = other.high_;
    other.data_ = nullptr;
  }

  T* data_ = nullptr;
  long low_ = 0, high_ = 0;
};

template <class T, T** (*Allocate)(long, long, long, long),
          void (*Release)(T**, long, long, long, long)>
class MatrixOwner {
 public:
  MatrixOwner() = default;
  MatrixOwner(long rowLow, long rowHigh, long colLow, long colHigh) {
    allocate(rowLow, rowHigh, colLow, colHigh);
  }
  MatrixOwner(const MatrixOwner&) = delete;
  MatrixOwner& operator=(const MatrixOwner&) = delete;
  MatrixOwner(MatrixOwner&& other) noexcept { take(other); }
  MatrixOwner& operator=(MatrixOwner&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~MatrixOwner() { reset(); }

  // Releases what is held, then allocates rows rowLow..rowHigh by columns colLow..colHigh.
  void allocate(long rowLow, long rowHigh, long colLow, long colHigh) {
    reset();
    data_ = Allocate(rowLow, rowHigh, colLow, colHigh);
    rowLow_ = rowLow;
    rowHigh_ = rowHigh;
    colLow_ = colLow;
    colHigh_ = colHigh;
    ++session_arrays::live;
  }
  void reset() {
    if (!data_) return;
    Release(data_, rowLow_, rowHigh_, colLow_, colHigh_);
    data_ = nullptr;
    --session_arrays::live;
  }

  // The same elements under new low bounds, the shape kept: row rowLow + i, column colLow + j
  // is the element that was row rowLow_ + i, column colLow_ + j. Nothing is copied, and the
  // release still frees exactly the two blocks that the allocation made, since it finds them
  // from the low bounds.
  void renumber(long rowLow, long colLow) {
    if (!data_) return;
    for (long i = rowLow_; i <= rowHigh_; i++) data_[i] += colLow_ - colLow;
    data_ += rowLow_ - rowLow;
    rowHigh_ += rowLow - rowLow_;
    rowLow_ = rowLow;
    colHigh_ += colLow - colLow_;
    colLow_ = colLow;
  }

  T** get() const { return data_; }
  T* operator[](long row) const { return data_[row]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void take(MatrixOwner& other) {
    data_ = other.data_;
    rowLow_ = other.rowLow_;
    rowHigh_ = other.rowHigh_;
    colLow_ = other.colLow_;
    colHigh_ = other.colHigh_;
    other.data_ = nullptr;
  }

  T** data_ = nullptr;
  long rowLow_ = 0, rowHigh_ = 0, colLow_ = 0, colHigh_ = 0;
};

using FloatVector = VectorOwner<float, vector, free_vector>;
using IntVector = VectorOwner<int, ivector, free_ivector>;
using ByteVector = VectorOwner<unsigned char, cvector, free_cvector>;
using DoubleVector = VectorOwner<double, dvector, free_dvector>;
using FloatMatrix = MatrixOwner<float, matrix, free_matrix>;
using IntMatrix = MatrixOwner<int, imatrix, free_imatrix>;
using DoubleMatrix = MatrixOwner<double, dmatrix, free_dmatrix>;
