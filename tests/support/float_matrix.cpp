#include "support/float_matrix.h"

#include <cstddef>

#include "fuzzy_clustering/arrays.h"

namespace float_matrix {

Matrix::Matrix(int rows, int cols, std::vector<float> values, float fill)
    : rows_(rows), cols_(cols), m_(matrix(0, rows - 1, 0, cols - 1)) {
  // Non-empty values need rows * cols entries.
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < cols; j++)
      m_[i][j] = values.empty() ? fill : values[static_cast<std::size_t>(i * cols + j)];
}

Matrix::~Matrix() { free_matrix(m_, 0, rows_ - 1, 0, cols_ - 1); }

}  // namespace float_matrix
