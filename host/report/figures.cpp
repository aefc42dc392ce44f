#include "figures.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace mzhost {

namespace {

// Below 1 so that the anatomy still shows through at membership 1, where 15% of the background
// remains.
constexpr double kOverlayOpacity = 0.85;

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// A tenth of a picture unit is fine enough for drawing and keeps the SVG text short.
std::string coordinate(double value) { return format("%.1f", value); }

unsigned char toByte(double value) {
  // Written as a negated test so that NaN also ends up as 0 and never reaches lround.
  if (!(value > 0)) return 0;
  if (value >= 255) return 255;
  return static_cast<unsigned char>(std::lround(value));
}

// A step of 1, 2 or 5 times a power of ten that divides `range` into about `parts` pieces.
double niceStep(double range, int parts) {
  // Needs range > 0, since the logarithm of 0 is not finite; rangeOf and layOut widen empty ranges
  // for this reason.
  const double raw = range / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  // The cut points lie between the candidate steps. A range of 1.1 in 5 parts gives raw 0.22,
  // power 0.1 and f 2.2, so the step is 0.2; a range of 50 in 6 parts gives f 8.33, so the step is
  // 10.
  const double m = f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10;
  return m * power;
}

std::string tickText(double value, double step) {
  // Shows just the decimals the step needs: 0.2 gives 1 decimal, 10 gives 0. The 1e-9 keeps a step
  // such as 0.1, whose logarithm may come out a hair under -1, from being given an extra decimal.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text = buffer;
  // Accumulated steps can leave a tiny value where zero is meant, which prints as "-0.0" or "0.0";
  // text made of only these characters becomes a plain "0".
  if (text.find_first_not_of("-0.") == std::string::npos) text = "0";  // no "-0"
  return text;
}

struct Range {
  double low, high;
};

Range rangeOf(const std::vector<PlotSeries>& series, bool ofX) {
  // Starts inverted so that the first finite point sets both ends, and so that a range still
  // inverted after the loop means no point was found.
  Range r{INFINITY, -INFINITY};
  for (const PlotSeries& s : series) {
    const std::size_t n = std::min(s.x.size(), s.y.size());
    for (std::size_t i = 0; i < n; ++i) {
      // A point counts only when both coordinates are finite, the same test plotSeries applies, so
      // the axes span just the points that are drawn.
      if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
      const double v = ofX ? s.x[i] : s.y[i];
      r.low = std::min(r.low, v);
      r.high = std::max(r.high, v);
    }
  }
  // Without points the range is 0 to 1; a single value such as 3 becomes 2 to 4. Either way the
  // width is positive, which the divisions in PlotArea rely on.
  if (!(r.low <= r.high)) r = {0, 1};
  if (r.low == r.high) r = {r.low - 1, r.high + 1};
  return r;
}

}  // namespace

bool encodePng(const RgbImage& image, std::string& png, std::string& reason) {
  // The pixel count is computed in size_t to avoid int overflow, and must match exactly because
  // libpng reads width * height * 3 bytes without knowing the vector's size.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    reason = "an image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
             " pixels cannot be encoded";
    return false;
  }
  png_image description;
  // libpng's simplified API expects the structure zeroed, with only the version and the image's
  // description filled in, before its first use.
  std::memset(&description, 0, sizeof description);
  description.version = PNG_IMAGE_VERSION;
  description.width = static_cast<png_uint_32>(image.width);
  description.height = static_cast<png_uint_32>(image.height);
  description.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first pass has no output buffer and only reports the size needed; the second writes into a
  // string of that size. Row stride 0 means tightly packed rows, top row first.
  if (!png_image_write_get_memory_size(description, size, 0, image.pixels.data(), 0, nullptr)) {
    reason = std::string("libpng could not encode an image: ") + description.message;
    png_image_free(&description);
    return false;
  }
  png.assign(size, '\0');
  if (!png_image_write_to_memory(&description, &png[0], &size, 0, image.pixels.data(), 0,
                                 nullptr)) {
    reason = std::string("libpng could not encode an image: ") + description.message;
    png_image_free(&description);
    return false;
  }
  // The write sets size to the bytes actually produced, so the string is cut to that length.
  png.resize(size);
  return true;
}

// Turns 3 bytes into 4 digits of 6 bits each and pads the last group with '='. The single byte "M"
// (77) gives digits 19 and 16 and two pads: "TQ==". Empty input gives an empty string.
std::string base64Encode(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Comparing i + 2 with the size, rather than i with size - 2, avoids unsigned wrap-around for
  // inputs shorter than 2 bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 128 or more would turn negative and spill
    // ones over the other bytes.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += two ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string pngDataUri(const std::string& png) {
  return "data:image/png;base64," + base64Encode(png);
}

// Quotes are escaped too because the result is also placed inside attribute values, such as the
// aria-label of a plot. One pass over the input means that the '&' of an entity just written is
// not escaped again.
std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Takes the window from the 2nd to the 98th percentile, so a few extreme voxels do not flatten the
// contrast. Zeros are left out because a large empty surround would otherwise dominate the
// percentiles.
GreyScale greyScaleOf(const std::vector<float>& image) {
  std::vector<float> values;
  for (float v : image)
    if (std::isfinite(v) && v != 0) values.push_back(v);
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t last = values.size() - 1;
  // With 101 values, last is 100 and the window runs from the sorted values at index 2 to index
  // 98.
  GreyScale scale{values[last * 2 / 100], values[last * 98 / 100]};
  // If the percentiles coincide, the full extent is used; if all values are equal, say 7, the
  // window becomes 6 to 8 and they are drawn mid grey.
  if (!(scale.high > scale.low)) scale = {values.front(), values.back()};
  if (!(scale.high > scale.low)) scale = {scale.low - 1, scale.low + 1};
  return scale;
}

Rgb greyOf(double value, const GreyScale& scale) {
  if (!std::isfinite(value)) return {0, 0, 0};
  const double t = (value - scale.low) / (scale.high - scale.low);
  // Values beyond the window are clamped, so they show as pure black or pure white.
  const unsigned char g = toByte(255 * std::min(1.0, std::max(0.0, t)));
  return {g, g, g};
}

Rgb overlayColour(const Rgb& background, double u) {
  // NaN fails this test as well, so a membership outside 0 to 1 leaves the voxel in plain grey.
  if (!(u >= 0 && u <= 1)) return background;
  // The strongest cover leaves a little of the image visible beneath.
  const double colour[3] = {255, 255 * u, 0}, cover = kOverlayOpacity * u;
  Rgb out;
  // The hue runs from red to yellow while the cover grows with u, so weak membership fades into
  // the image. On grey 128 with u = 0.5 the cover is 0.425 and the result is (182, 128, 74).
  for (int k = 0; k < 3; ++k) out[k] = toByte(background[k] * (1 - cover) + colour[k] * cover);
  return out;
}

RgbImage axialSlice(const VoxelGrid& grid, const std::vector<float>& background,
                    const GreyScale& scale, const std::vector<double>& membership, int z,
                    int zoom) {
  RgbImage image;
  // An invalid grid, slice or zoom returns the image before it is given a size or pixels.
  if (grid.nx <= 0 || grid.ny <= 0 || z < 0 || z >= grid.nz || zoom < 1) return image;
  image.width = grid.nx * zoom;
  image.height = grid.ny * zoom;
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 3, 0);
  for (int py = 0; py < image.height; ++py) {
    // Picture rows run downward, so the highest y comes first. With ny = 3 and zoom 2, rows 0 and
    // 1 show y = 2 and rows 4 and 5 show y = 0.
    const int y = grid.ny - 1 - py / zoom;  // y upward
    for (int px = 0; px < image.width; ++px) {
      const int x = px / zoom;
      const std::size_t g = (static_cast<std::size_t>(z) * grid.ny + y) * grid.nx + x;
      // A volume shorter than the grid is tolerated: missing background is drawn black, and
      // missing membership leaves the grey as it is.
      Rgb colour = greyOf(g < background.size() ? background[g] : NAN, scale);
      if (g < membership.size()) colour = overlayColour(colour, membership[g]);
      unsigned char* p = &image.pixels[(static_cast<std::size_t>(py) * image.width + px) * 3];
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
    }
  }
  return image;
}

// Picks slices at evenly spaced quantiles of the summed membership along z, so they follow the
// cluster rather than the grid. The result is ascending and may hold fewer than count slices; it
// is empty when no voxel has membership.
std::vector<int> slicesShowingCluster(const VoxelGrid& grid, const std::vector<double>& membership,
                                      int count) {
  std::vector<int> slices;
  if (grid.nx <= 0 || grid.ny <= 0 || grid.nz <= 0 || count <= 0) return slices;
  const std::size_t plane = static_cast<std::size_t>(grid.nx) * grid.ny;
  std::vector<double> mass(grid.nz, 0.0);
  double total = 0;
  for (int z = 0; z < grid.nz; ++z) {
    for (std::size_t i = 0; i < plane; ++i) {
      const std::size_t g = z * plane + i;
      // Accepts the same values as overlayColour, apart from 0, which adds nothing; values that
      // would not be drawn carry no weight.
      if (g < membership.size() && membership[g] > 0 && membership[g] <= 1)
        mass[z] += membership[g];
    }
    total += mass[z];
  }
  if (!(total > 0)) return slices;
  double cumulative = 0;
  // z and cumulative carry over between targets. Targets only grow, so one forward sweep serves
  // them all.
  int z = 0;
  for (int k = 0; k < count; ++k) {
    // Targets sit in the middle of equal shares, away from the cluster's thin ends. For masses 0,
    // 1, 2, 1 and count 2 the targets are 1 and 3, which select slices 1 and 2.
    const double target = (k + 0.5) / count * total;
    while (z < grid.nz - 1 && cumulative + mass[z] < target) cumulative += mass[z++];
    // One heavy slice can hold several targets; it is listed once.
    if (slices.empty() || slices.back() != z) slices.push_back(z);
  }
  return slices;
}

std::string svgMembershipLegend() {
  // Solid steps rather than a gradient: a gradient needs an id, and a page holds many legends.
  const int width = 224, height = 40, barX = 12, barWidth = 200, barY = 4, barHeight = 14;
  const int steps = 50;
  const Rgb grey = {128, 128, 128};
  std::string svg = "<svg class=\"legend\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"membership colour scale, 0 to 1\">";
  for (int k = 0; k < steps; ++k) {
    // Each step is coloured at its midpoint by the function that colours the slices, over a mid
    // grey, so legend and images cannot drift apart.
    const Rgb c = overlayColour(grey, (k + 0.5) / steps);
    char step[160];
    // Steps are 4 units wide; the extra 0.3 overlaps the next one and hides hairline seams between
    // neighbouring rectangles.
    std::snprintf(step, sizeof step,
                  "<rect x=\"%.1f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"rgb(%d,%d,%d)\"/>",
                  barX + barWidth * static_cast<double>(k) / steps, barY,
                  barWidth / static_cast<double>(steps) + 0.3, barHeight, c[0], c[1], c[2]);
    svg += step;
  }
  svg += "<rect x=\"" + std::to_string(barX) + "\" y=\"" + std::to_string(barY) + "\" width=\"" +
         std::to_string(barWidth) + "\" height=\"" + std::to_string(barHeight) +
         "\" fill=\"none\" stroke=\"#555\" stroke-width=\"0.6\"/>";
  const char* const labels[] = {"0", "0.25", "0.5", "0.75", "1"};
  for (int k = 0; k <= 4; ++k) {
    const double x = barX + barWidth * k / 4.0;
    svg += "<line x1=\"" + coordinate(x) + "\" x2=\"" + coordinate(x) + "\" y1=\"" +
           std::to_string(barY + barHeight) + "\" y2=\"" + std::to_string(barY + barHeight + 4) +
           "\" stroke=\"#555\" stroke-width=\"0.8\"/>";
    svg += "<text x=\"" + coordinate(x) + "\" y=\"" + std::to_string(barY + barHeight + 15) +
           "\" text-anchor=\"middle\">" + labels[k] + "</text>";
  }
  svg += "</svg>";
  return svg;
}

namespace {

// Where a plot's frame lies in the picture and which data ranges it spans, with the maps from
// data to picture coordinates.
struct PlotArea {
  bool key = false;  // a key row above the frame (more than one series)
  double keyY = 14, labelY = 14;
  double left = 56, top = 0, w = 0, h = 0;
  Range xr{0, 1}, yr{0, 1};
  // Both maps divide by the range's width, so xr and yr must not be empty. sy measures from the
  // high end because SVG y grows downward.
  double sx(double x) const { return left + (x - xr.low) / (xr.high - xr.low) * w; }
  double sy(double y) const { return top + (yr.high - y) / (yr.high - yr.low) * h; }
};

// Above the frame: a row for the key, then a row for the band's and the marks' labels. The x
// range holds the band; the y range is the plot's or the data's, with 5% to spare each side.
PlotArea layOut(const Plot& plot) {
  PlotArea area;
  area.key = plot.series.size() > 1;
  const bool labels = (plot.band && !plot.bandLabel.empty()) ||
                      (!plot.markLines.empty() && !plot.markLabel.empty());
  area.labelY = area.key ? 32 : 14;
  const double right = 14, bottom = 40;
  area.top = area.labelY + (labels ? 5 : (area.key ? -12 : 0));
  area.w = plot.width - area.left - right;
  area.h = plot.height - area.top - bottom;
  Range xr = rangeOf(plot.series, true);
  if (plot.band) {
    xr.low = std::min(xr.low, (*plot.band)[0]);
    xr.high = std::max(xr.high, (*plot.band)[1]);
  }
  Range yr = rangeOf(plot.series, false);
  if (plot.spread)
    for (std::size_t i = 0; i < plot.spread->x.size(); ++i)
      for (double v : {plot.spread->low[i], plot.spread->high[i]})
        if (std::isfinite(v)) {
          yr.low = std::min(yr.low, v);
          yr.high = std::max(yr.high, v);
        }
  if (plot.yMin) yr.low = *plot.yMin;
  if (plot.yMax) yr.high = *plot.yMax;
  if (!(yr.high > yr.low)) yr = {yr.low - 1, yr.low + 1};
  const double pad = (yr.high - yr.low) * 0.05;
  area.xr = xr;
  area.yr = {yr.low - pad, yr.high + pad};
  return area;
}

// The opening <svg> tag and the white frame.
std::string plotOpening(const Plot& plot, const PlotArea& area) {
  const std::string size =
      std::to_string(plot.width) + "\" height=\"" + std::to_string(plot.height);
  std::string svg = "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size +
                    "\" viewBox=\"0 0 " + std::to_string(plot.width) + " " +
                    std::to_string(plot.height) + "\" role=\"img\" aria-label=\"" +
                    escapeHtml(plot.yLabel + " against " + plot.xLabel) + "\">";
  svg += "<rect class=\"frame\" x=\"" + coordinate(area.left) + "\" y=\"" + coordinate(area.top) +
         "\" width=\"" + coordinate(area.w) + "\" height=\"" + coordinate(area.h) +
         "\" fill=\"#fff\" stroke=\"#999\" stroke-width=\"0.8\"/>";
  return svg;
}

// The shaded band and its label, when the plot has one.
std::string plotBand(const Plot& plot, const PlotArea& area) {
  if (!plot.band) return "";
  // The band's ends are expected in ascending order, since their difference becomes the
  // rectangle's width. layOut has already widened the x range to hold both.
  const double a = area.sx((*plot.band)[0]), b = area.sx((*plot.band)[1]);
  std::string svg = "<rect class=\"band\" x=\"" + coordinate(a) + "\" y=\"" + coordinate(area.top) +
                    "\" width=\"" + coordinate(b - a) + "\" height=\"" + coordinate(area.h) +
                    "\" fill=\"#000\" fill-opacity=\"0.07\"/>";
  if (!plot.bandLabel.empty())
    svg += "<text x=\"" + coordinate((a + b) / 2) + "\" y=\"" + coordinate(area.labelY) +
           "\" text-anchor=\"middle\" fill=\"#666\">" + escapeHtml(plot.bandLabel) + "</text>";
  return svg;
}

// The spread as one polygon per unbroken stretch of finite points: along the upper bound,
// then back along the lower.
std::string plotSpread(const Plot& plot, const PlotArea& area) {
  if (!plot.spread) return "";
  const PlotSpread& s = *plot.spread;
  std::string svg;
  std::size_t i = 0;
  const std::size_t n = std::min({s.x.size(), s.low.size(), s.high.size()});
  auto finite = [&s](std::size_t k) {
    return std::isfinite(s.x[k]) && std::isfinite(s.low[k]) && std::isfinite(s.high[k]);
  };
  while (i < n) {
    if (!finite(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && finite(end)) ++end;
    std::string points;
    for (std::size_t k = i; k < end; ++k)
      points += coordinate(area.sx(s.x[k])) + "," + coordinate(area.sy(s.high[k])) + " ";
    for (std::size_t k = end; k-- > i;)
      points += coordinate(area.sx(s.x[k])) + "," + coordinate(area.sy(s.low[k])) + " ";
    points.pop_back();
    svg += "<polygon class=\"spread\" points=\"" + points + "\" fill=\"" + escapeHtml(s.colour) +
           "\" fill-opacity=\"0.18\" stroke=\"none\"/>";
    i = end;
  }
  return svg;
}

// Ticks below the frame, grid lines and ticks at its left, and the zero line when the y range
// crosses zero.
std::string plotTicksAndGrid(const Plot& plot, const PlotArea& area) {
  const Range &xr = area.xr, &yr = area.yr;
  const double left = area.left, top = area.top, w = area.w, h = area.h;
  std::string svg;
  double xStep = niceStep(xr.high - xr.low, 6);
  // Keeps ticks on whole numbers, for example for volume indices: a range of 3 gives a step of
  // 0.5, which becomes 1.
  if (plot.integerTicksX) xStep = std::max(1.0, std::round(xStep));
  // Starts at the first multiple of the step inside the range. The 1e-9 slack at both ends keeps a
  // tick that lies on the edge but misses it by rounding. For y from -0.05 to 1.05, the same
  // scheme gives 0, 0.2 and so on to 1.
  for (double t = std::ceil(xr.low / xStep - 1e-9) * xStep; t <= xr.high + 1e-9 * xStep;
       t += xStep) {
    const std::string x = coordinate(area.sx(t));
    svg += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + coordinate(top + h) + "\" y2=\"" +
           coordinate(top + h + 4) + "\" stroke=\"#999\"/>";
    svg += "<text x=\"" + x + "\" y=\"" + coordinate(top + h + 15) + "\" text-anchor=\"middle\">" +
           tickText(t, xStep) + "</text>";
  }
  const double yStep = niceStep(yr.high - yr.low, 5);
  for (double t = std::ceil(yr.low / yStep - 1e-9) * yStep; t <= yr.high + 1e-9 * yStep;
       t += yStep) {
    const std::string y = coordinate(area.sy(t));
    svg += "<line x1=\"" + coordinate(left) + "\" x2=\"" + coordinate(left + w) + "\" y1=\"" + y +
           "\" y2=\"" + y + "\" stroke=\"#eee\"/>";
    svg += "<text x=\"" + coordinate(left - 5) + "\" y=\"" + coordinate(area.sy(t) + 3.5) +
           "\" text-anchor=\"end\">" + tickText(t, yStep) + "</text>";
  }
  // Drawn after the grid so that the darker zero line covers the pale grid line at the same
  // height.
  if (yr.low < 0 && yr.high > 0)
    svg += "<line x1=\"" + coordinate(left) + "\" x2=\"" + coordinate(left + w) + "\" y1=\"" +
           coordinate(area.sy(0)) + "\" y2=\"" + coordinate(area.sy(0)) + "\" stroke=\"#bbb\"/>";
  return svg;
}

// The dashed vertical marks, the first with the marks' label.
std::string plotMarks(const Plot& plot, const PlotArea& area) {
  std::string svg;
  for (std::size_t i = 0; i < plot.markLines.size(); ++i) {
    // Marks do not widen the x range in layOut, unlike the band, so only those within the data's
    // or the band's range land inside the frame.
    const std::string x = coordinate(area.sx(plot.markLines[i]));
    svg += "<line class=\"mark\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + coordinate(area.top) +
           "\" y2=\"" + coordinate(area.top + area.h) +
           "\" stroke=\"#444\" stroke-width=\"1\" stroke-dasharray=\"4 3\"/>";
    if (i == 0 && !plot.markLabel.empty())
      svg += "<text x=\"" + coordinate(area.sx(plot.markLines[i]) + 4) + "\" y=\"" +
             coordinate(area.labelY) + "\" fill=\"#444\">" + escapeHtml(plot.markLabel) + "</text>";
  }
  return svg;
}

// One series: its line through the finite points, its markers and the ring at the
// highlighted x.
std::string plotSeries(const Plot& plot, const PlotArea& area, const PlotSeries& s) {
  std::string points;
  const std::size_t n = std::min(s.x.size(), s.y.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Skipping a point does not break the line: its finite neighbours are joined directly.
    if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
    if (!points.empty()) points += ' ';
    points += coordinate(area.sx(s.x[i])) + "," + coordinate(area.sy(s.y[i]));
  }
  std::string svg = "<polyline class=\"series\" points=\"" + points + "\" fill=\"none\" stroke=\"" +
                    s.colour + "\" stroke-width=\"1.8\" stroke-linejoin=\"round\"/>";
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
    if (s.markers)
      svg += "<circle cx=\"" + coordinate(area.sx(s.x[i])) + "\" cy=\"" +
             coordinate(area.sy(s.y[i])) + "\" r=\"2.6\" fill=\"" + s.colour + "\"/>";
    // The comparison is exact, so highlightX must be the very value stored in s.x; a value between
    // two points draws no ring.
    if (plot.highlightX && s.x[i] == *plot.highlightX)
      svg += "<circle class=\"highlight\" cx=\"" + coordinate(area.sx(s.x[i])) + "\" cy=\"" +
             coordinate(area.sy(s.y[i])) + "\" r=\"6\" fill=\"none\" stroke=\"" + s.colour +
             "\" stroke-width=\"1.5\"/>";
  }
  return svg;
}

// The series' entry in the key at keyX, which moves on past it.
std::string plotKeyEntry(const PlotArea& area, const PlotSeries& s, double& keyX) {
  const double keyY = area.keyY;
  std::string svg = "<line x1=\"" + coordinate(keyX) + "\" x2=\"" + coordinate(keyX + 16) +
                    "\" y1=\"" + coordinate(keyY - 4) + "\" y2=\"" + coordinate(keyY - 4) +
                    "\" stroke=\"" + s.colour + "\" stroke-width=\"2.5\"/>";
  svg += "<text x=\"" + coordinate(keyX + 20) + "\" y=\"" + coordinate(keyY) + "\">" +
         escapeHtml(s.label) + "</text>";
  // Allows 16 for the line, 4 for the gap, 8 before the next entry and about 7 per byte of the
  // label. The raw label is measured, since escaping would lengthen it without widening the drawn
  // text. A 6-letter label advances by 70.
  keyX += 28 + 7 * static_cast<double>(s.label.size());
  return svg;
}

// The axis labels and the closing tag.
std::string plotClosing(const Plot& plot, const PlotArea& area) {
  std::string svg = "<text x=\"" + coordinate(area.left + area.w / 2) + "\" y=\"" +
                    coordinate(plot.height - 6) + "\" text-anchor=\"middle\">" +
                    escapeHtml(plot.xLabel) + "</text>";
  // The text is moved first and then turned about its own anchor, so it reads upward, centred on
  // the frame's height.
  svg += "<text transform=\"translate(13 " + coordinate(area.top + area.h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + escapeHtml(plot.yLabel) + "</text>";
  svg += "</svg>";
  return svg;
}

}  // namespace

std::string svgPlot(const Plot& plot) {
  const PlotArea area = layOut(plot);
  std::string svg = plotOpening(plot, area);
  svg += plotBand(plot, area);
  svg += plotSpread(plot, area);
  svg += plotTicksAndGrid(plot, area);
  svg += plotMarks(plot, area);
  double keyX = area.left;
  for (const PlotSeries& s : plot.series) {
    svg += plotSeries(plot, area, s);
    if (area.key) svg += plotKeyEntry(area, s, keyX);
  }
  return svg + plotClosing(plot, area);
}

std::string clusterColour(int cluster) {
  static const char* const kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                         "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  const int n = static_cast<int>(sizeof kColours / sizeof kColours[0]);
  // Clusters count from 1 and colours repeat after 10, so 1 and 11 match. The second remainder
  // handles negative results of the first: cluster 0 gives -1, then 9, the last colour.
  return kColours[((cluster - 1) % n + n) % n];
}

// Expects a row-major 3 x 4 matrix, as voxelToWorld in nifti_io.h fills it. With null, the result
// is returned with its defaults and known is not set.
Orientation orientationOf(const double* m) {
  Orientation o;
  if (m == nullptr) return o;
  o.known = true;
  std::copy(m, m + 12, o.voxelToWorld.begin());
  // Each world axis takes the free voxel axis with the largest component along it, the
  // largest components first, so that an oblique grid still gets a permutation.
  std::array<bool, 3> worldTaken = {false, false, false}, voxelTaken = {false, false, false};
  for (int round = 0; round < 3; ++round) {
    int bestW = -1, bestV = -1;
    // Starting below 0 lets a component of 0 win when nothing larger is left, so a degenerate
    // finite matrix still yields a full permutation.
    double best = -1;
    for (int w = 0; w < 3; ++w)
      for (int v = 0; v < 3; ++v)
        if (!worldTaken[w] && !voxelTaken[v] && std::fabs(m[w * 4 + v]) > best) {
          best = std::fabs(m[w * 4 + v]);
          bestW = w;
          bestV = v;
        }
    worldTaken[bestW] = voxelTaken[bestV] = true;
    o.axisOf[bestW] = bestV;
    // A negative component means the world coordinate falls as the voxel index rises. A first row
    // of -3, 0, 0, 90 maps world x to voxel axis 0, flipped.
    o.flipped[bestW] = m[bestW * 4 + bestV] < 0;
  }
  return o;
}

namespace {

int extent(const VoxelGrid& grid, int axis) {
  return axis == 0 ? grid.nx : axis == 1 ? grid.ny : grid.nz;
}

// The grid index of canonical voxel (r, a, s).
std::size_t sourceIndex(const VoxelGrid& grid, const Orientation& o, const int canonical[3]) {
  int voxel[3] = {0, 0, 0};
  for (int w = 0; w < 3; ++w) {
    const int n = extent(grid, o.axisOf[w]);
    // A flipped axis is read from its far end: with 4 voxels, canonical index 0 reads voxel 3.
    voxel[o.axisOf[w]] = o.flipped[w] ? n - 1 - canonical[w] : canonical[w];
  }
  return (static_cast<std::size_t>(voxel[2]) * grid.ny + voxel[1]) * grid.nx + voxel[0];
}

}  // namespace

VoxelGrid canonicalGrid(const VoxelGrid& grid, const Orientation& o) {
  return VoxelGrid{extent(grid, o.axisOf[0]), extent(grid, o.axisOf[1]), extent(grid, o.axisOf[2])};
}

// Walks the output in storage order, x fastest, and looks up the source of each voxel, so every
// output voxel is written at most once. Where the input is too short, fill remains.
template <class T>
std::vector<T> canonicalVolume(const VoxelGrid& grid, const Orientation& o,
                               const std::vector<T>& volume, T fill) {
  const VoxelGrid c = canonicalGrid(grid, o);
  std::vector<T> out(static_cast<std::size_t>(c.nx) * c.ny * c.nz, fill);
  int at[3];
  std::size_t n = 0;
  for (at[2] = 0; at[2] < c.nz; ++at[2])
    for (at[1] = 0; at[1] < c.ny; ++at[1])
      for (at[0] = 0; at[0] < c.nx; ++at[0], ++n) {
        const std::size_t g = sourceIndex(grid, o, at);
        if (g < volume.size()) out[n] = volume[g];
      }
  return out;
}

// The template's body is in this source file, so other sources can link only to the element types
// instantiated here; a further type needs its own line.
template std::vector<float> canonicalVolume(const VoxelGrid&, const Orientation&,
                                            const std::vector<float>&, float);
template std::vector<double> canonicalVolume(const VoxelGrid&, const Orientation&,
                                             const std::vector<double>&, double);

double sliceMillimetres(const VoxelGrid& grid, const Orientation& o, int z) {
  const VoxelGrid c = canonicalGrid(grid, o);
  // The centre of the slice, back in the grid's own voxel coordinates.
  double voxel[3] = {0, 0, 0};
  // In double because the centre falls between voxels for even sizes: 4 voxels give 1.5. On an
  // oblique grid the height varies across the slice, and the centre stands for the whole.
  const double canonical[3] = {(c.nx - 1) / 2.0, (c.ny - 1) / 2.0, static_cast<double>(z)};
  for (int w = 0; w < 3; ++w) {
    const int n = extent(grid, o.axisOf[w]);
    voxel[o.axisOf[w]] = o.flipped[w] ? n - 1 - canonical[w] : canonical[w];
  }
  const double* m = o.voxelToWorld.data();
  // Only the matrix's third row, world z, is needed, and o must come from a real matrix. For a row
  // 0, 0, -3, 57 with 40 slices, canonical slice 10 is voxel 29, at -30 mm.
  return m[8] * voxel[0] + m[9] * voxel[1] + m[10] * voxel[2] + m[11];
}

}  // namespace mzhost
