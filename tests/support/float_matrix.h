// A float matrix from the library's allocators for the tests of routines that take float**
// rows addressed from 0 (the shape and spectral features). It is filled row by row from
// `values`, or has every entry `fill` when `values` is empty, and is released with
// free_matrix when it goes; it converts to the float** the routines take.
#pragma once

#include <vector>

namespace float_matrix {

class Matrix {
 public:
  Matrix(int rows, int cols, std::vector<float> values = {}, float fill = 0.0f);
  ~Matrix();
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;
  operator float**() { return m_; }
  float* operator[](int i) { return m_[i]; }

 private:
  int rows_, cols_;
  float** m_;
};

}  // namespace float_matrix
