/*
 * Serves the plug-in's requests from memory by filling the process-wide host state with loader
 * callbacks and scripted dialog answers. The setters only store a callback or an answer; it takes
 * effect when the plug-in later asks for a document or opens a dialog. A run notes how long the
 * state's logs are, calls the plug-in and copies out what was added, and the trace helpers then
 * pick calls and paths out of the copied lines. Since making a host resets the state, a test
 * scripts it after construction and before execute.
 */
#include "support/scripted_host.h"

#include <cstdlib>
#include <filesystem>

#include "support/test_files.h"

namespace scripted {

using mzhost::DialogAnswer;
using mzhost::DialogKind;
using mzhost::hostState;

// The plug-in member is constructed before this body runs, so the reset comes after its
// constructor. The settings below must follow the reset to be made on the fresh state.
ScriptedHost::ScriptedHost() {
  mzhost::resetHostState();
  mzhost::HostState& s = hostState();
  s.trace.setKeep(true);
  s.messageSink = nullptr;
  s.warningSink = nullptr;
}

ScriptedHost::~ScriptedHost() { mzhost::resetHostState(); }

mzhost::HostState& ScriptedHost::state() { return hostState(); }

namespace {

// Fills in the header only; the caller adds the samples that go with `dataType`. With resolution 1
// and the box starting at 0, each end equals the voxel count.
mzhost::VtcDocument gridVtc(int nx, int ny, int nz, int volumes, int dataType) {
  mzhost::VtcHeaderFields f;
  f.nrOfVolumes = volumes;
  f.xEnd = nx;
  f.yEnd = ny;
  f.zEnd = nz;
  f.resolution = 1;
  f.dataType = dataType;
  mzhost::VtcDocument vtc;
  vtc.header = mzhost::makeVtcHeader(f);
  return vtc;
}

}  // namespace

// The sample count is not checked here: a 2 x 1 x 1 grid of 3 volumes needs 6 samples, and volume
// 2 of voxel 1 is at 1 * 3 + 2 = 5.
void ScriptedHost::setFloatVtc(int nx, int ny, int nz, int volumes, std::vector<float> samples) {
  mzhost::VtcDocument vtc = gridVtc(nx, ny, nz, volumes, vtc_header::kFloatData);
  vtc.floatSamples.assign(samples.begin(), samples.end());
  setVtc(std::move(vtc));
}

void ScriptedHost::setIntVtc(int nx, int ny, int nz, int volumes, std::vector<short> samples) {
  mzhost::VtcDocument vtc = gridVtc(nx, ny, nz, volumes, 1);
  vtc.intSamples.assign(samples.begin(), samples.end());
  setVtc(std::move(vtc));
}

void ScriptedHost::setVtc(mzhost::VtcDocument vtc) {
  // The callback owns the document and copies it out on each call, so changes the plug-in makes to
  // its copy do not reach a later link.
  hostState().loadVtc = [vtc = std::move(vtc)](const std::string&, mzhost::VtcDocument& out,
                                               std::string&) {
    out = vtc;
    return true;
  };
}

// Uses the same slot as setVtc, so whichever of the two was called last decides; the mask and
// protocol pairs work alike.
void ScriptedHost::failVtc(std::string reason) {
  hostState().loadVtc = [reason = std::move(reason)](const std::string&, mzhost::VtcDocument&,
                                                     std::string& why) {
    why = reason;
    return false;
  };
}

void ScriptedHost::setMask(std::vector<unsigned char> bytes) {
  hostState().loadMask = [bytes = std::move(bytes)](const std::string&, mzhost::MaskDocument& out,
                                                    std::string&) {
    // Only the bytes are replaced; other fields of `out` stay as the caller had them.
    out.bytes = bytes;
    return true;
  };
}

void ScriptedHost::failMask(std::string reason) {
  hostState().loadMask = [reason = std::move(reason)](const std::string&, mzhost::MaskDocument&,
                                                      std::string& why) {
    why = reason;
    return false;
  };
}

void ScriptedHost::setProtocol(std::vector<mzhost::ProtocolCondition> conditions) {
  hostState().loadProtocol = [conditions = std::move(conditions)](
                                 const std::string&, mzhost::ProtocolDocument& out, std::string&) {
    out.conditions = conditions;
    return true;
  };
}

void ScriptedHost::failProtocol(std::string reason) {
  hostState().loadProtocol = [reason = std::move(reason)](
                                 const std::string&, mzhost::ProtocolDocument&, std::string& why) {
    why = reason;
    return false;
  };
}

void ScriptedHost::setHostVersion(int major, int minor, int patch) {
  hostState().version = mzhost::HostVersion{major, minor, patch};
}

void ScriptedHost::removeVmr() { hostState().vmr.reset(); }

void ScriptedHost::answer(const std::string& prompt, DialogAnswer a, int uses) {
  hostState().dialogs.scripted().add(prompt, std::move(a), uses);
}

void ScriptedHost::answer(mzhost::RequestMatcher matcher, DialogAnswer a, int uses) {
  hostState().dialogs.scripted().add(std::move(matcher), std::move(a), uses);
}

void ScriptedHost::answerYes(const std::string& question) {
  answer(mzhost::promptIs(DialogKind::YesNo, question), DialogAnswer::yes());
}

void ScriptedHost::answerNo(const std::string& question) {
  answer(mzhost::promptIs(DialogKind::YesNo, question), DialogAnswer::no());
}

void ScriptedHost::answerInteger(const std::string& prompt, int value) {
  answer(mzhost::promptIs(DialogKind::Integer, prompt), DialogAnswer::integerValue(value));
}

void ScriptedHost::answerFloat(const std::string& prompt, float value) {
  answer(mzhost::promptIs(DialogKind::Float, prompt), DialogAnswer::floatValue(value));
}

// One title serves both open and save dialogs, as the matcher accepts either kind.
void ScriptedHost::answerFile(const std::string& title, const std::string& path) {
  answer(
      [title](const mzhost::DialogRequest& r) {
        return (r.kind == DialogKind::OpenFile || r.kind == DialogKind::SaveFile) &&
               r.prompt == title;
      },
      DialogAnswer::path(path));
}

void ScriptedHost::answerConditionMenu(int choice) {
  answer(mzhost::promptContains(DialogKind::Integer, "<br>"), DialogAnswer::integerValue(choice));
}

// The result is remembered: after a success execute does not initialise again, after a failure it
// tries once more.
bool ScriptedHost::initPlugin() {
  initialised_ = plugin_.initPlugin();
  return initialised_;
}

int callsIn(const std::vector<std::string>& trace, const std::string& function) {
  int n = 0;
  // rfind from position 0 tests for a prefix only, and the added "(" keeps a shorter name such as
  // "mzLinkVTC" from counting calls of mzLinkVTCToCurrentVMR.
  for (const std::string& line : trace) n += line.rfind(function + "(", 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> linkedPathsIn(const std::vector<std::string>& trace) {
  const std::string call = "mzLinkVTCToCurrentVMR(";
  std::vector<std::string> paths;
  for (const std::string& line : trace) {
    if (line.rfind(call, 0) != 0) continue;
    std::string path;
    // The path is the first argument, quoted with \\ and \" escaped (or null).
    for (std::size_t i = call.size() + 1; line[call.size()] == '"' && i < line.size(); ++i) {
      if (line[i] == '"') break;
      // Steps over the backslash so that the next character is taken as it is: a\"b in the trace
      // gives a"b, and the escaped quote does not end the path.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      path += line[i];
    }
    // Stored even when empty, so that the result keeps one entry per link call.
    paths.push_back(path);
  }
  return paths;
}

SessionRun ScriptedHost::execute() {
  // Comes before the log sizes are noted, which keeps the lines of initialisation out of the run.
  // A failed initPlugin does not stop execute; run.initialised tells the test.
  if (!initialised_) initPlugin();
  mzhost::HostState& s = hostState();
  std::size_t logStart = s.logLines.size();
  std::size_t messageStart = s.messages.size();
  std::size_t warningStart = s.warnings.size();
  std::size_t savedStart = s.savedMapPaths.size();
  s.trace.clearLines();

  SessionRun run;
  run.initialised = initialised_;
  run.result = plugin_.execute();
  run.trace = s.trace.lines();
  run.log.assign(s.logLines.begin() + logStart, s.logLines.end());
  run.messages.assign(s.messages.begin() + messageStart, s.messages.end());
  run.warnings.assign(s.warnings.begin() + warningStart, s.warnings.end());
  run.savedPaths.assign(s.savedMapPaths.begin() + savedStart, s.savedMapPaths.end());
  run.linkedPaths = linkedPathsIn(run.trace);
  run.maps = s.maps;
  return run;
}

TempWorkDir::TempWorkDir() : path_(test_files::makeTempDir("mz-test-")) {
  // Must be read before the folder changes, or the destructor would have nothing to go back to.
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

// Leaves the folder before removing it, so the process is not left in a deleted one. The error
// code keeps a failed change from throwing out of the destructor.
TempWorkDir::~TempWorkDir() {
  std::error_code error;
  std::filesystem::current_path(previous_, error);
  test_files::removeTree(path_);
}

}  // namespace scripted
