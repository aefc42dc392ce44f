// The figures of the HTML report: slice images of a membership map over the mean functional
// image, encoded as PNG by libpng and embedded as data: URIs, and line plots and the colour
// legend written as inline SVG text.
//
// Slices are axial (one z), drawn with x to the right and y upward, each voxel a square of
// `zoom` pixels. The background is the mean image in grey, linearly from `low` (black) to
// `high` (white); a voxel with a membership u in [0, 1] is covered by the membership colour,
// from red (u = 0) to yellow (u = 1), blended over the grey with an opacity of 0.85 u, so that a
// voxel outside the cluster shows the plain background. The legend draws the same colours over mid
// grey.
//
// encodePng returns false with a one-line reason when libpng fails; nothing else fails. Every
// SVG is a complete <svg> element; texts put into it are escaped.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host_state.h"

namespace mzhost {

struct RgbImage {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // 3 bytes per pixel, rows from the top
};

bool encodePng(const RgbImage& image, std::string& png, std::string& reason);
std::string base64Encode(const std::string& bytes);
// "data:image/png;base64,..." for the bytes of a PNG file.
std::string pngDataUri(const std::string& png);

// Text for HTML and SVG: &, <, >, " and ' escaped.
std::string escapeHtml(const std::string& text);

struct GreyScale {
  double low = 0, high = 1;
};
// The 2nd to the 98th percentile of the finite, non-zero values (0 to 1 when there are none).
GreyScale greyScaleOf(const std::vector<float>& image);

using Rgb = std::array<unsigned char, 3>;
Rgb greyOf(double value, const GreyScale& scale);
// The membership colour for u in [0, 1] over `background`.
Rgb overlayColour(const Rgb& background, double u);

// Slice z of a volume on `grid`: `background` and `membership` hold one value per grid voxel in
// grid order (x fastest); a membership outside [0, 1] (the unused voxels' -1) or NaN draws the
// background alone.
RgbImage axialSlice(const VoxelGrid& grid, const std::vector<float>& background,
                    const GreyScale& scale, const std::vector<double>& membership, int z, int zoom);

// Up to `count` distinct slices that show a cluster: the z at which the cumulative membership
// along z passes (k + 1/2) / count of its total, k = 0..count-1, in ascending order. Empty when
// the cluster has no membership.
std::vector<int> slicesShowingCluster(const VoxelGrid& grid, const std::vector<double>& membership,
                                      int count);

// How a grid's voxel axes lie in the world (RAS: x to the subject's right, y anterior, z
// superior), read from the voxel-to-world transform: for world axis w, the voxel axis that
// runs most nearly along it and whether it runs against it. The report redraws every volume
// in that canonical order, so that its axial slices show the subject's right on the right and
// anterior at the top whatever the file's storage order. Without a transform the grid's own
// axes are taken as R, A, S.
struct Orientation {
  std::array<int, 3> axisOf = {0, 1, 2};  // voxel axis (0 = i, 1 = j, 2 = k) for R, A, S
  std::array<bool, 3> flipped = {false, false, false};
  std::array<double, 12> voxelToWorld = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  bool known = false;
};
Orientation orientationOf(const double* voxelToWorld);  // null: unknown

// The grid in canonical order, and a volume redrawn into it (values at the same voxels).
VoxelGrid canonicalGrid(const VoxelGrid& grid, const Orientation& o);
template <class T>
std::vector<T> canonicalVolume(const VoxelGrid& grid, const Orientation& o,
                               const std::vector<T>& volume, T fill);

// The world coordinate along S, in millimetres, of the centre of canonical axial slice z.
double sliceMillimetres(const VoxelGrid& grid, const Orientation& o, int z);

// The colour scale of the membership overlay, 0 to 1.
std::string svgMembershipLegend();

struct PlotSeries {
  std::vector<double> x, y;  // non-finite points are skipped
  std::string colour = "#1f77b4";
  std::string label;     // named in the plot's key when the plot has more than one series
  bool markers = false;  // a dot on every point
};

// A shaded area between two curves over the same x (a mean's spread), drawn under the series;
// a point where either bound is not finite breaks the area.
struct PlotSpread {
  std::vector<double> x, low, high;
  std::string colour = "#000";
};

struct Plot {
  int width = 420, height = 200;
  std::optional<PlotSpread> spread;
  std::string xLabel, yLabel;
  std::vector<PlotSeries> series;
  std::optional<double> yMin, yMax;           // the y range; otherwise from the data
  std::optional<std::array<double, 2>> band;  // a shaded x interval
  std::string bandLabel;
  std::vector<double> markLines;     // vertical lines at these x
  std::string markLabel;             // written beside the first line
  std::optional<double> highlightX;  // a ring around the points at this x
  bool integerTicksX = false;        // x ticks only at whole numbers
};

// A line plot with axes, ticks and labels, as an <svg> element of class "plot".
std::string svgPlot(const Plot& plot);

// Distinct colours for clusters 1, 2, ... (repeating after ten).
std::string clusterColour(int cluster);

}  // namespace mzhost
