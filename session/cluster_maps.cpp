// Cluster maps output: the host creates the maps, the stage fills the host's buffers.
#include "cluster_maps.h"

#include <cstdio>
#include <cstring>

#include "host_calls.h"
#include "session_state.h"

namespace {

// Each cluster's centre over the L features: the centre's scores times the principal axes
// with PCA (the removed spatial mean is not added back), the centre itself without.
void centreTimeCourses(const SessionState& s, FloatMatrix& ct) {
  double** W = s.clustering.centres.get();
  ct.allocate(1, s.C, 1, s.L);
  for (int i = 1; i <= s.C; i++) {
    if (s.pcaApplied) {
      for (int j = 1; j <= s.L; j++) {
        float sum = 0.0f;
        for (int k = 1; k <= s.K; k++) sum += static_cast<float>(W[i][k]) * s.principalAxes[j][k];
        ct[i][j] = sum;
      }
    } else {
      for (int k = 1; k <= s.L; k++) ct[i][k] = static_cast<float>(W[i][k]);
    }
  }
}

// Copies at most `length` characters of text into a host buffer of `size` bytes, cut to fit;
// nothing when there is no buffer.
void copyIntoHostBuffer(char* buffer, std::size_t size, const char* text, std::size_t length) {
  if (buffer) std::snprintf(buffer, size, "%.*s", static_cast<int>(length), text);
}

// Ten times the membership at each used voxel, met in grid order as they were numbered.
void fillMap(const SessionState& s, int cluster, float* voxels) {
  const float* membership = s.clustering.memberships[cluster];
  int n = 0;
  for (long g = 0; g < s.gridVoxels; g++) {
    const bool used = s.maskInUse ? s.mask[g] != 0 : s.usedVoxelFlags[g] > 0;
    voxels[g] = used && n < s.V ? membership[++n] * 10.0f : 0.0f;
  }
}

}  // namespace

bool writeClusterMaps(SessionState& s) {
  FloatMatrix ct;
  centreTimeCourses(s, ct);
  s.clustering.centres.reset();

  stopBusyCursor();
  logLine("// Plugin>  Saving computed Clusters... ");
  hostfn::mzUpdateActiveWindow();
  hostfn::mzDeleteNRVMPsOfCurrentVMR();

  unsigned char maps[maps_record::kSize] = {};
  const std::size_t box[7] = {maps_record::XStart,    maps_record::XEnd,   maps_record::YStart,
                              maps_record::YEnd,      maps_record::ZStart, maps_record::ZEnd,
                              maps_record::Resolution};
  for (int f = 0; f < 7; f++) record::setInt32(maps, box[f], s.boundingBox[f]);
  hostfn::mzCreateNRVMPsForCurrentVMR(s.C, s.L, 0, maps);
  hostfn::mzGetNRVMPsOfCurrentVMR(maps);
  record::setInt32(maps, maps_record::DisplayRange1, 0);
  record::setInt32(maps, maps_record::DisplayRange2, 0);
  record::setInt32(maps, maps_record::DisplayRange3, 0);
  record::setInt32(maps, maps_record::DisplayRange4, 0);
  hostfn::mzSetNRVMPsParamsDisplayRange(maps);
  copyIntoHostBuffer(record::getPointer<char>(maps, maps_record::VTCFileName),
                     maps_record::kVTCFileNameBufferSize, s.vtcFileName, sizeof s.vtcFileName);
  copyIntoHostBuffer(record::getPointer<char>(maps, maps_record::ProtocolName),
                     maps_record::kProtocolNameBufferSize,
                     reinterpret_cast<const char*>(s.vtcHeader + vtc_header::ProtocolFile),
                     vtc_header::ProtocolFileSize - 1);

  for (int c = 0; c < s.C; c++) {
    const int cluster = c + 1;
    unsigned char map[map_record::kSize] = {};
    float* voxels = hostfn::mzGetNRVMPOfCurrentVMR(c, map);
    if (!voxels) continue;  // the host has no such map: nothing to fill
    record::setInt32(map, map_record::Type, map_record::kClusterMapType);
    hostfn::mzSetNRVMPParametersOfCurrentVMR(c, map);
    char name[map_record::kNameBufferSize];
    std::snprintf(name, sizeof name, "Cluster %i", cluster);
    copyIntoHostBuffer(record::getPointer<char>(map, map_record::Name), sizeof name, name,
                       sizeof name);
    fillMap(s, cluster, voxels);
    float* timeCourse = record::getPointer<float>(map, map_record::TimeCourse);
    if (timeCourse && s.L > 0)
      for (int t = 1; t <= s.L; t++) timeCourse[t - 1] = ct[cluster][t];
  }

  char path[kHostPathBufferSize] = {};
  if (hostfn::mzGetSaveFileName("Enter Name For Saving Created Cluster File:", "Clustering.ica",
                                "ICA file (*.ica)", path)) {
    path[sizeof path - 1] = '\0';
    hostfn::mzSaveNRVMPsOfCurrentVMR(path);
  }

  s.clustering.memberships.reset();
  ct.reset();
  stopBusyCursor();
  logLine("// Plugin>  Fuzzy Clustering Plugin completed!");
  logLine(" ");
  return true;
}
