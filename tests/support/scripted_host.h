// A scriptable host for tests that run the plug-in in-process.
//
// A ScriptedHost resets the process's host state when it is made and again when it goes, keeps
// the trace and the log in memory, and keeps message boxes and warnings quiet (they are still
// recorded). The documents it is given are what the host links, loads or attaches for any path
// the plug-in chooses. Answers follow the dialog policy (host/dialog_policy.h): unanswered
// questions say no, inputs take their default, file dialogs cancel.
//
// execute() runs ClusteringPlugin::execute on the host's own plug-in object, calling initPlugin
// first when it has not succeeded yet, and returns what that one call did: its result, the
// trace and log lines it caused, the messages and warnings, and the maps it left. Only one
// ScriptedHost may live at a time (the host state is process-wide). Sessions write
// "Clustering.vox" into the current folder: use TempWorkDir.
#pragma once

#include <string>
#include <vector>

#include "ClusteringPlugin.h"
#include "host_state.h"

namespace scripted {

// What one call of execute did.
struct SessionRun {
  bool initialised = false;  // initPlugin has returned true on this host
  bool result = false;       // what execute returned
  std::vector<std::string> trace;
  std::vector<std::string> log;
  std::vector<std::string> messages;
  std::vector<std::string> warnings;
  mzhost::NrVmpSet maps;                 // the maps as the call left them
  std::vector<std::string> savedPaths;   // paths the maps were saved to during the call
  std::vector<std::string> linkedPaths;  // paths the VTC was linked from during the call
};

// From a trace kept in memory: how many calls of `function` it holds, and the paths the VTC was
// linked from, in call order (a null path as "").
int callsIn(const std::vector<std::string>& trace, const std::string& function);
std::vector<std::string> linkedPathsIn(const std::vector<std::string>& trace);

class ScriptedHost {
 public:
  ScriptedHost();
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  mzhost::HostState& state();

  // The VTC: an nx x ny x nz grid (bounding box from 0, resolution 1) of T volumes, samples
  // voxel-major (g * T + t). setVtc takes any document (header from mzhost::makeVtcHeader).
  void setFloatVtc(int nx, int ny, int nz, int volumes, std::vector<float> samples);
  void setIntVtc(int nx, int ny, int nz, int volumes, std::vector<short> samples);
  void setVtc(mzhost::VtcDocument vtc);
  void failVtc(std::string reason);  // every link fails

  // The mask, one byte per grid voxel; failMask makes every load fail.
  void setMask(std::vector<unsigned char> bytes);
  void failMask(std::string reason);

  // The protocol attached through the VTC parameters; failProtocol makes attaching fail.
  void setProtocol(std::vector<mzhost::ProtocolCondition> conditions);
  void failProtocol(std::string reason);

  void setHostVersion(int major, int minor, int patch);
  void removeVmr();

  // Answers for a prompt's (or file dialog title's) exact text, or for a matching request;
  // every matching dialog unless `uses` says how many.
  void answer(const std::string& prompt, mzhost::DialogAnswer answer,
              int uses = mzhost::ScriptedAnswers::kUnlimited);
  void answer(mzhost::RequestMatcher matcher, mzhost::DialogAnswer answer,
              int uses = mzhost::ScriptedAnswers::kUnlimited);
  void answerYes(const std::string& question);
  void answerNo(const std::string& question);
  void answerInteger(const std::string& prompt, int value);
  void answerFloat(const std::string& prompt, float value);
  void answerFile(const std::string& title, const std::string& path);
  // The condition menu: the integer input whose prompt holds "<br>".
  void answerConditionMenu(int choice);

  // initPlugin on the host's plug-in object; its lines stay in state() but not in a run.
  bool initPlugin();
  SessionRun execute();

 private:
  ClusteringPlugin plugin_;
  bool initialised_ = false;
};

// A fresh temporary folder made the current folder; the previous one is restored and the
// folder removed with its contents when this goes.
class TempWorkDir {
 public:
  TempWorkDir();
  ~TempWorkDir();
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace scripted
