// The cleaning of a run before clustering: the confounds table, the design of the fit, the
// regression itself, dropped volumes and the events that move with them. The comparison of a
// whole cleaned run with NumPy's least squares is in tests/study/.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "cleaning.h"
#include "confounds.h"
#include "nifti_io.h"
#include "support/test_files.h"

namespace {

using namespace mzhost;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const double* a, const double* b, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

TEST(Confounds, ReadsNamedColumnsAndKeepsNotAvailableOnlyInSkippedRows) {
  test_files::TempDir dir("confounds");
  const std::string path = dir.file("c.tsv");
  test_files::writeFile(path,
                        "trans_x\ttrans_y\tframewise_displacement\n"
                        "0.1\t0.2\tn/a\n0.3\t0.4\t0.5\n0.5\t0.6\t0.7\n");
  ConfoundsTable table;
  std::string reason;
  ASSERT_TRUE(readConfoundsTsv(path, table, reason)) << reason;
  ASSERT_EQ(table.rows(), 3);
  EXPECT_TRUE(std::isnan(table.columns[2][0]));

  struct Case {
    std::vector<std::string> patterns;
    int skip;
    bool ok;
    std::vector<std::string> names;
    std::string problem;
  };
  const Case cases[] = {
      {{"trans_*"}, 0, true, {"trans_x", "trans_y"}, ""},
      {{"trans_y", "trans_x", "trans_?"}, 0, true, {"trans_y", "trans_x"}, ""},
      {{"framewise_*", "trans_?"}, 1, true, {"framewise_displacement", "trans_x", "trans_y"}, ""},
      {{"framewise_displacement"}, 1, true, {"framewise_displacement"}, ""},
      {{"framewise_displacement"}, 0, false, {}, "n/a at volume 1"},
      {{"rot_x"}, 0, false, {}, "no column"},
  };
  for (const Case& c : cases) {
    SelectedConfounds selected;
    const bool ok = selectConfounds(table, c.patterns, 3, c.skip, selected, reason);
    ASSERT_EQ(ok, c.ok) << c.patterns[0] << ": " << reason;
    if (!ok) {
      EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
      continue;
    }
    EXPECT_EQ(selected.names, c.names);
    for (const auto& column : selected.columns) EXPECT_EQ(column.size(), 3u - c.skip);
  }
  SelectedConfounds selected;
  EXPECT_FALSE(selectConfounds(table, {"trans_x"}, 4, 0, selected, reason));
  EXPECT_NE(reason.find("3 rows, the run has 4"), std::string::npos) << reason;
}

TEST(Confounds, RefusesMalformedTables) {
  test_files::TempDir dir("confounds");
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", "empty file"},
      {"a\tb\n1\n", "line 2 has 1 cells"},
      {"a\tb\n1\tx\n", "'x' is neither"},
      {"a\t\tb\n1\t2\t3\n", "empty column name"},
  };
  for (const auto& c : cases) {
    test_files::writeFile(dir.file("c.tsv"), c.text);
    ConfoundsTable table;
    std::string reason;
    EXPECT_FALSE(readConfoundsTsv(dir.file("c.tsv"), table, reason)) << c.text;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
}

// K = floor(2 T TR / cut-off): the count of the field's cosine drift basis.
TEST(Cleaning, CosineDriftCountFollowsTheCutOffPeriod) {
  // The first case gives 2 * 80 * 2 / 128 = 2.5, hence 2. Cut-offs 160 and 161 sit on either side
  // of a whole number: 320 / 160 is exactly 2, while 320 / 161 is about 1.99 and drops to 1. In
  // the last case the formula gives 800, but the count stops at volumes - 1 = 3.
  const struct {
    int volumes;
    double tr, cutoff;
    int want;
  } cases[] = {{80, 2.0, 128, 2},  {80, 2.0, 160, 2}, {80, 2.0, 161, 1},
               {200, 0.8, 128, 2}, {10, 1.0, 128, 0}, {4, 100.0, 1, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(cosineDriftCount(c.volumes, c.tr, c.cutoff), c.want)
        << c.volumes << " x " << c.tr << " s, " << c.cutoff << " s";
}

TEST(Cleaning, CosineColumnsAreOrthonormalAndOrthogonalToTheConstant) {
  const CleaningDesign d = cleaningDesign(50, 2.0, false, 20.0, SelectedConfounds());
  // One constant plus 2 * 50 * 2 / 20 = 10 cosines; the linear trend is switched off.
  ASSERT_EQ(d.names.size(), 1u + 10u);
  EXPECT_EQ(d.names[1], "cosine00");
  // Starts at 1 because column 0 is the constant, which is checked for orthogonality to the
  // cosines but not for unit length.
  for (std::size_t a = 1; a < d.names.size(); ++a) {
    EXPECT_NEAR(dot(d.column(0), d.column(a), 50), 0, 1e-12);
    for (std::size_t b = 1; b < d.names.size(); ++b)
      EXPECT_NEAR(dot(d.column(a), d.column(b), 50), a == b ? 1 : 0, 1e-12) << a << "," << b;
  }
}

// The residual is the orthogonal projection off the design: orthogonal to every column, the
// voxel's mean kept, and blind to whatever lies in the design's span, so a voxel with a planted
// trend and confound cleans to the same time course as the rest alone.
TEST(Cleaning, RemovesPlantedTrendAndConfoundExactly) {
  const int T = 40;
  SelectedConfounds confounds;
  confounds.names = {"motion"};
  confounds.columns.assign(1, std::vector<double>(T, 0.0));
  confounds.columns[0][17] = 5;  // a spike
  const CleaningDesign d = cleaningDesign(T, 2.0, true, std::nullopt, confounds);
  // The order matters below: column(1) is used as the trend when the series is planted.
  ASSERT_EQ(d.names, (std::vector<std::string>{"constant", "linear_trend", "motion"}));
  // Samples are stored voxel by voxel, so sample t of voxel v is at v * T + t.
  std::vector<double> series(3 * T);
  for (int t = 0; t < T; ++t) {
    const double rest = std::sin(0.7 * t) + 0.3 * std::cos(2.1 * t);
    // Planting a multiple of the design's own trend column keeps the test independent of how that
    // column is scaled.
    series[t] = 1000 + 3.5 * d.column(1)[t] + 2.0 * confounds.columns[0][t] + rest;
    series[T + t] = 20 + rest;
    series[2 * T + t] = 0;  // an all-zero voxel is left alone
  }
  // The means must be taken now, since the cleaning overwrites the series in place.
  std::vector<double> means(2, 0.0);
  for (int v = 0; v < 2; ++v)
    for (int t = 0; t < T; ++t) means[v] += series[v * T + t] / T;
  CleaningSummary summary;
  std::string reason;
  ASSERT_TRUE(removeDesignFromSeries(d, series.data(), 3, summary, reason)) << reason;
  EXPECT_EQ(summary.rank, 3);
  EXPECT_EQ(summary.cleanedVoxels, 2);
  EXPECT_EQ(summary.untouchedVoxels, 1);
  for (int v = 0; v < 2; ++v) {
    std::vector<double> residual(series.begin() + v * T, series.begin() + (v + 1) * T);
    // Cleaning keeps the mean, so it has to come off first; otherwise the product with the
    // constant column could not be zero.
    for (double& r : residual) r -= means[v];
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_NEAR(dot(residual.data(), d.column(c), T), 0, 1e-9) << v << ", " << d.names[c];
  }
  for (int t = 0; t < T; ++t) {
    // The two voxels keep different means, near 1000 and near 20, so only their deviations can be
    // compared.
    EXPECT_NEAR(series[t] - means[0], series[T + t] - means[1], 1e-10) << t;
    EXPECT_EQ(series[2 * T + t], 0);
  }
}

TEST(Cleaning, SetsAsideCollinearRegressorsAndRefusesADesignThatSpansTheRun) {
  const int T = 12;
  SelectedConfounds confounds;
  confounds.names = {"twice_trend", "zeros"};
  confounds.columns = {std::vector<double>(T), std::vector<double>(T, 0.0)};
  for (int t = 0; t < T; ++t) confounds.columns[0][t] = 2.0 * t;  // constant + trend span it
  const CleaningDesign d = cleaningDesign(T, 1.0, true, std::nullopt, confounds);
  std::vector<double> y(T);
  for (int t = 0; t < T; ++t) y[t] = 7 + 0.25 * t;
  CleaningSummary summary;
  std::string reason;
  ASSERT_TRUE(removeDesignFromSeries(d, y.data(), 1, summary, reason)) << reason;
  // Of the four columns, only the constant and the trend are independent; twice_trend and the zero
  // column are set aside rather than failing the fit.
  EXPECT_EQ(summary.rank, 2);
  EXPECT_EQ(summary.setAside.size(), 2u);
  // The series lies wholly in the design's span, so nothing but its mean remains: 7 + 0.25 * 5.5 =
  // 8.375 at every volume.
  for (int t = 0; t < T; ++t) EXPECT_NEAR(y[t], 7 + 0.25 * (T - 1) / 2.0, 1e-12);

  // A 1 s cut-off asks for 2 * 12 * 1 / 1 = 24 cosines, capped at 11. With the constant they
  // already fill all 12 dimensions, so no residual could be left and the call must fail.
  const CleaningDesign full = cleaningDesign(T, 1.0, true, 1.0, SelectedConfounds());
  EXPECT_FALSE(removeDesignFromSeries(full, y.data(), 1, summary, reason));
  EXPECT_NE(reason.find("spans all 12 volumes"), std::string::npos) << reason;
}

// The set-aside rule on designs built to be collinear, nearly collinear or not at all: the
// constant and the trend come first, then the confounds in the order given; a column is set
// aside when its residual after the earlier ones is at most 1e-7 of its own norm. The
// residuals of the near cases are closed forms: trend + h e_7 keeps h sqrt(1 - 1/40 - 12.5^2 /
// 5330) = 0.9725 h of its norm 73.01 (sum of (t - 19.5)^2 over t < 40 is 5330), a relative
// residual of 1.33e-8 for h = 1e-6 and 1.33e-6 for h = 1e-4.
TEST(Cleaning, SetsAsideTheLaterOfCollinearColumnsWhateverTheirUnits) {
  const int T = 40;
  std::vector<double> trend(T), spike(T, 0.0), wave(T);
  for (int t = 0; t < T; ++t) {
    trend[t] = t - (T - 1) / 2.0;
    wave[t] = std::sin(0.37 * t);
  }
  spike[17] = 1;
  auto scaled = [](std::vector<double> c, double by) {
    for (double& x : c) x *= by;
    return c;
  };
  auto plus = [](std::vector<double> c, int at, double h) {
    c[at] += h;
    return c;
  };
  const struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    std::vector<std::string> setAside;
  } cases[] = {
      {"a multiple of the trend", {"twice_trend"}, {scaled(trend, 2)}, {"twice_trend"}},
      {"a confound repeated", {"trans_x", "copy"}, {spike, spike}, {"copy"}},
      {"the same, listed the other way", {"copy", "trans_x"}, {spike, spike}, {"trans_x"}},
      {"a sum of earlier columns",
       {"trans_x", "wave", "sum"},
       {spike, wave,
        [&] {
          std::vector<double> c(T);
          for (int t = 0; t < T; ++t) c[t] = 3 * spike[t] - 0.5 * wave[t] + 4 * trend[t] + 1;
          return c;
        }()},
       {"sum"}},
      {"the trend off by 1.3e-8 of its norm", {"near"}, {plus(trend, 7, 1e-6)}, {"near"}},
      {"the trend off by 1.3e-6 of its norm", {"apart"}, {plus(trend, 7, 1e-4)}, {}},
      {"a column of zeros", {"zeros", "trans_x"}, {std::vector<double>(T, 0.0), spike}, {"zeros"}},
      {"an independent confound at 1e160", {"big"}, {scaled(spike, 1e160)}, {}},
      {"an independent confound at 1e-170", {"tiny"}, {scaled(wave, 1e-170)}, {}},
      {"the trend at 1e160", {"big_trend"}, {scaled(trend, 1e160)}, {"big_trend"}},
      {"the trend at 1e-170", {"tiny_trend"}, {scaled(trend, 1e-170)}, {"tiny_trend"}},
      {"a spike at 1e-170, then at 1e160",
       {"tiny", "big"},
       {scaled(spike, 1e-170), scaled(spike, 1e160)},
       {"big"}},
  };
  for (const Case& c : cases) {
    SelectedConfounds confounds;
    confounds.names = c.names;
    confounds.columns = c.columns;
    const CleaningDesign d = cleaningDesign(T, 2.0, true, std::nullopt, confounds);
    std::vector<double> y(T);
    for (int t = 0; t < T; ++t) y[t] = 50 + 0.1 * t + wave[t] + 2 * spike[t];
    CleaningSummary summary;
    std::string reason;
    ASSERT_TRUE(removeDesignFromSeries(d, y.data(), 1, summary, reason)) << c.what << reason;
    EXPECT_EQ(summary.setAside, c.setAside) << c.what;
    EXPECT_EQ(summary.rank, static_cast<int>(d.names.size() - c.setAside.size())) << c.what;
  }
}

// A regressor's units do not change the cleaning: a confound given in units 1e160 or 1e-170
// times larger cleans a voxel as the confound itself does.
TEST(Cleaning, ARegressorsUnitsDoNotChangeTheCleanedSeries) {
  const int T = 30;
  std::vector<double> motion(T), y(T);
  for (int t = 0; t < T; ++t) {
    motion[t] = std::cos(0.9 * t) + (t == 11 ? 3 : 0);
    y[t] = 200 + std::sin(0.4 * t) + 5 * motion[t];
  }
  auto clean = [&](double units) {
    SelectedConfounds confounds;
    confounds.names = {"motion"};
    confounds.columns = {motion};
    for (double& x : confounds.columns[0]) x *= units;
    const CleaningDesign d = cleaningDesign(T, 2.0, true, std::nullopt, confounds);
    std::vector<double> series = y;
    CleaningSummary summary;
    std::string reason;
    EXPECT_TRUE(removeDesignFromSeries(d, series.data(), 1, summary, reason)) << reason;
    EXPECT_EQ(summary.rank, 3) << units;
    return series;
  };
  const std::vector<double> want = clean(1);
  for (double units : {1e160, 1e-170, 1e300, 1e-300, 5e307}) {  // 5e307: beyond 2^1023
    const std::vector<double> got = clean(units);
    for (int t = 0; t < T; ++t) EXPECT_NEAR(got[t], want[t], 1e-12) << units << " at " << t;
  }
}

TEST(Cleaning, RefusesARegressorThatIsNotFiniteNamingIt) {
  const int T = 10;
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    SelectedConfounds confounds;
    confounds.names = {"rot_z"};
    confounds.columns = {std::vector<double>(T, 0.5)};
    confounds.columns[0][3] = bad;
    const CleaningDesign d = cleaningDesign(T, 2.0, false, std::nullopt, confounds);
    std::vector<double> y(T, 1.0);
    CleaningSummary summary;
    std::string reason;
    EXPECT_FALSE(removeDesignFromSeries(d, y.data(), 1, summary, reason));
    EXPECT_NE(reason.find("'rot_z'"), std::string::npos) << reason;
    EXPECT_NE(reason.find("volume 4"), std::string::npos) << reason;
  }
}

TEST(Cleaning, SkippingVolumesDropsLeadingSamplesOfEveryVoxel) {
  for (bool floats : {false, true}) {
    VtcDocument run;
    VtcHeaderFields fields;
    fields.nrOfVolumes = 5;
    fields.xEnd = 2;
    fields.yEnd = 1;
    fields.zEnd = 1;
    fields.dataType = floats ? vtc_header::kFloatData : 1;
    run.header = makeVtcHeader(fields);
    auto space = std::make_shared<ImageSpace>();
    space->nt = 5;
    run.origin = std::shared_ptr<const ImageSpace>(space);
    // Two voxels of five volumes each: voxel 0 holds 0 to 4 and voxel 1 holds 5 to 9.
    for (int i = 0; i < 10; ++i) {
      if (floats)
        run.floatSamples.push_back(static_cast<float>(i));
      else
        run.intSamples.push_back(static_cast<short>(i));
    }
    skipLeadingVolumes(run, 2);
    // The volume count is kept both in the header and in the image space, and both must follow the
    // skip.
    EXPECT_EQ(record::getInt32(run.header.data(), vtc_header::NrOfVolumes), 3);
    EXPECT_EQ(imageSpaceOf(run.origin)->nt, 3);
    // Time runs fastest, so skipping two volumes removes 0, 1 and 5, 6, a piece from each voxel,
    // not the first four samples of the array.
    const std::vector<int> want = {2, 3, 4, 7, 8, 9};
    std::vector<int> got;
    if (floats)
      for (float v : run.floatSamples) got.push_back(static_cast<int>(v));
    else
      for (short v : run.intSamples) got.push_back(v);
    EXPECT_EQ(got, want) << (floats ? "float" : "int16");
  }
}

TEST(Cleaning, ShiftingTheProtocolMovesEveryEventByTheSkippedVolumes) {
  ProtocolDocument protocol;
  // Starts count from 1, so after a shift by 3 a start of 4 becomes 1 and stays, while 3 would
  // become 0 and is dropped. Starts 1, 3 and 2 are lost this way, and three notes are expected.
  protocol.conditions = {{"faces", {1, 3, 4, 20}}, {"houses", {2, 10}}};
  std::vector<std::string> notes;
  shiftProtocol(protocol, 3, notes);
  EXPECT_EQ(protocol.conditions[0].intervalStarts, (std::vector<std::int32_t>{1, 17}));
  EXPECT_EQ(protocol.conditions[1].intervalStarts, (std::vector<std::int32_t>{7}));
  EXPECT_EQ(notes.size(), 3u);
}

}  // namespace
