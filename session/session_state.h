// The state one clustering session hands from stage to stage.
//
// Every field is filled by one stage and read by later ones; the comment names who fills it.
// Used voxels are numbered 1..V in grid order (x fastest, then y, then z) in every array that
// has a row or column per voxel. Arrays sit in owners, so a session that ends at any stage
// releases everything it allocated when its state goes out of scope. Host data (the VTC
// samples, the voxel mask, the maps' voxel arrays) is only pointed to, never released.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "array_owners.h"
#include "fuzzy_cmeans.h"
#include "host_api.h"
#include "host_records.h"
#include "plugin_extensions.h"

// How the clustering stage ran: its seeds, fuzzifier and starts.
struct ClusteringRecord {
  unsigned firstSeed = 0;        // seed of start 1; start k used firstSeed + k - 1
  unsigned seed = 0;             // seed of the start kept
  double fuzzifier = 1.25;       // used
  double fuzzifierEstimate = 0;  // estimateFuzzifier(V, K), whether used or not
  bool autoFuzzifier = false;    // the estimate was used
  int keptStart = 1;             // 1-based
  std::vector<ClusteringStart> starts;
  double dataSpread = 0;             // RMS distance of the rows of Y from their mean
  double closestCentreDistance = 0;  // between centres closestA and closestB (1-based)
  int closestA = 0, closestB = 0;
};

// A thread a stage leaves running for work no later stage waits on; joined when the state
// ends, before the arrays it reads are released, so it never outlives the session.
class SessionSideTask {
 public:
  SessionSideTask() = default;
  SessionSideTask(const SessionSideTask&) = delete;
  SessionSideTask& operator=(const SessionSideTask&) = delete;
  ~SessionSideTask() { join(); }

  // Starts fn on its own thread; false (fn not run) when the system refuses a thread.
  template <class F>
  bool start(F&& fn) {
    join();
    try {
      thread_ = std::thread(std::forward<F>(fn));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Two independent 64-bit mixes of a matrix's bytes and shape (pca_reduction.h): matrices that
// differ share them with a chance of about 2^-128.
struct RowsFingerprint {
  int V = 0, L = 0;
  std::uint64_t a = 0, b = 0;
  bool operator==(const RowsFingerprint& o) const {
    return V == o.V && L == o.L && a == o.a && b == o.b;
  }
};

struct SessionState {
  // Voxel selection.
  char vtcFileName[kHostPathBufferSize] = {};
  // Where voxel selection writes the voxel table: "Clustering.vox" in the working folder, or
  // the path a stand-in host set through setClusteringVoxelTablePath.
  std::string voxelTablePath = "Clustering.vox";
  unsigned char vtcHeader[vtc_header::kSize] = {};
  int boundingBox[7] = {};  // XStart, XEnd, YStart, YEnd, ZStart, ZEnd, Resolution
  int nx = 0, ny = 0, nz = 0;
  long gridVoxels = 0;            // nx * ny * nz, 0 when there is no grid
  bool maskInUse = false;         // the user chose a mask and the host loaded it
  unsigned char* mask = nullptr;  // host's voxel mask, cleared where a voxel is not used
  IntVector usedVoxelFlags;       // 0..gridVoxels-1, without a mask: 1 used, 0 not
  int T = 0;                      // time points of the VTC
  int V = 0;                      // used voxels
  FloatMatrix rawTimeCourses;     // 0..V-1 x 0..T-1

  // Time-course preparation.
  int L = 0;                // feature count
  FloatMatrix timeCourses;  // 1..V x 1..L
  int setAsideVoxels = 0;   // used voxels left out since their prepared time course was not finite
  // In an announced sweep: the raw time courses' fingerprint (rawKnown), and whether their
  // z-normalisation waits for the PCA stage, which takes the kept reduction made from the same
  // raw time courses without it (preparationDeferred: the time-course matrix holds them raw).
  bool rawKnown = false;
  RowsFingerprint raw;
  bool preparationDeferred = false;

  // PCA reduction.
  bool pcaApplied = false;
  int pcaSolver = kPcaSolverSvdcmp;  // how the components are found (plugin_extensions.h)
  int K = 0;                         // columns handed to clustering
  FloatMatrix reducedData;           // 1..V x 1..K
  FloatMatrix principalAxes;         // 1..L x 1..K, with PCA only

  // Fuzzy c-means.
  int C = 0;                     // clusters
  FuzzyCMeansResult clustering;  // map memberships, centres, objective history, iterations
  ClusteringRecord clusteringRecord;

  // Voxel selection: the voxel table (1..V+1 x 1..3) and the thread writing its file. Last,
  // so that the thread is joined before any array is released.
  IntMatrix voxelTable;
  SessionSideTask voxelTableWriter;
};
