// The host functions of the stand-in host over its process-wide state. Each one records a trace
// line, checks what it is handed (null texts, null records, indices out of range) instead of
// trusting it, and never lets an exception from a hook escape into the plug-in.
#include "host_functions.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "host_records.h"
#include "host_state.h"

using mzhost::DialogKind;
using mzhost::DialogOutcome;
using mzhost::DialogRequest;
using mzhost::HostState;
using mzhost::hostState;
using mzhost::hostWarning;
using mzhost::quoteForTrace;

namespace {

// Builds one trace line: name(arguments) -> result.
class Call {
 public:
  // Opens the argument list; finish() closes it and hands the line to the trace. A Call that
  // reaches neither done() nor result() records nothing, so a new return path in a host function
  // has to call one of them first.
  explicit Call(const char* name) : line_(name) { line_ += '('; }
  // The comma goes in front of every argument but the first: number(2).number(0) on a call named f
  // builds "f(2, 0". Returning the object is what lets the host functions chain their arguments.
  Call& arg(const std::string& text) {
    if (args_++ > 0) line_ += ", ";
    line_ += text;
    return *this;
  }
  // Takes the plug-in's pointer as it came, without orEmpty(), so quoteForTrace() has to accept
  // null.
  Call& text(const char* t) { return arg(quoteForTrace(t)); }
  Call& number(long long v) { return arg(std::to_string(v)); }
  Call& real(float v) { return arg(mzhost::floatForTrace(v)); }
  void done() { finish(""); }
  void result(const std::string& r) { finish(" -> " + r); }
  // A literal 0 lands here and not in the string overload, because an integer conversion ranks
  // above building a std::string from a null pointer.
  void result(long long r) { result(std::to_string(r)); }

 private:
  // The line is built whether or not tracing is on; just the recording depends on active().
  void finish(const std::string& tail) {
    mzhost::Trace& trace = hostState().trace;
    if (trace.active()) trace.record(line_ + ")" + tail);
  }
  std::string line_;
  int args_ = 0;
};

// Building a std::string from a null pointer is undefined, so plug-in texts pass through here
// before they are stored or compared.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Writes the type and the count without reading the samples: 120 floats show as "float[120]".
template <class T>
std::string arrayForTrace(const char* type, const T* data, std::size_t count) {
  if (data == nullptr) return "null";
  return std::string(type) + "[" + std::to_string(count) + "]";
}

// Runs a hook; an exception it throws becomes a failure with the exception's text.
template <class Hook>
bool runHook(Hook&& hook, std::string& reason) {
  // A hook that returns false may leave `reason` empty, and the callers then put in words of their
  // own such as "not read". The host functions are called through a C interface, which an
  // exception must not cross.
  try {
    return hook();
  } catch (const std::exception& e) {
    // The text is copied because the exception object is gone once the handler ends.
    reason = e.what();
  } catch (...) {
    // Reached for thrown values that do not derive from std::exception and so carry no text to
    // read.
    reason = "unknown failure";
  }
  return false;
}

// The text in a fixed field: up to its first NUL, or the whole field when it has none.
std::string fieldText(const unsigned char* field, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(field);
  // The bound is tested before the byte, so a field without a NUL is not read past its end. With
  // size 4, the bytes a, b, NUL, c give "ab", and a, b, c, d give "abcd".
  std::size_t n = 0;
  while (n < size && p[n] != '\0') n++;
  return std::string(p, n);
}

// Common path of all dialogs: resolveDialog() finds the answer and applies the rules, then its
// warnings go out in order before the caller sees the outcome. The buffer size is passed for every
// kind, though it concerns file dialogs. resolveDialog() needs no using declaration, since its
// mzhost arguments make it visible.
DialogOutcome ask(const DialogRequest& request) {
  DialogOutcome out = resolveDialog(hostState().dialogs, request, kHostPathBufferSize);
  for (const std::string& w : out.warnings) hostWarning(w);
  return out;
}

// Body of both file dialogs. It returns 1 with the path written, or 0 with the caller's buffer
// left as it was. The buffer must hold kHostPathBufferSize bytes, since that is the limit ask()
// passes on.
int fileDialog(const char* function, DialogKind kind, const char* title, const char* defaultName,
               const char* filter, char* path) {
  Call call(function);
  call.text(title).text(defaultName).text(filter);
  // Tested before ask(), so a call that cannot deliver a path does not use up a scripted answer.
  if (path == nullptr) {
    hostWarning(std::string(function) + " was given no path buffer; cancelling it");
    call.result(0);
    return 0;
  }
  DialogRequest r;
  r.kind = kind;
  r.prompt = orEmpty(title);
  r.defaultName = orEmpty(defaultName);
  r.filter = orEmpty(filter);
  DialogOutcome out = ask(r);
  if (!out.accepted) {
    call.result(0);
    return 0;
  }
  // resolveDialog only accepts a path that fits the buffer with its NUL.
  std::memcpy(path, out.path.c_str(), out.path.size() + 1);
  call.result("1 " + quoteForTrace(out.path.c_str()));
  return 1;
}

// `what` ends the warning sentence and names what is not done. The caller still has to finish its
// trace line and return its own failure value.
bool vmrPresent(const char* function, const std::string& what) {
  if (hostState().vmr) return true;
  hostWarning(std::string(function) + ": no VMR is current; " + what);
  return false;
}

}  // namespace

extern "C" {

// ---- Application, log and dialogs ---------------------------------------------------------------

void mzGetVersionOfHalcyraMZ(int* major, int* minor, int* patch) {
  const mzhost::HostVersion& v = hostState().version;
  // Each part is optional: a null pointer skips that number, while the trace line shows all three.
  if (major != nullptr) *major = v.major;
  if (minor != nullptr) *minor = v.minor;
  if (patch != nullptr) *patch = v.patch;
  Call("mzGetVersionOfHalcyraMZ")
      .result(std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
              std::to_string(v.patch));
}

void mzMessageBox(const char* text) {
  Call("mzMessageBox").text(text).done();
  HostState& s = hostState();
  // The text is kept in the state even when no sink is set; the sink is an extra listener. The
  // trace line is already recorded by then, so it precedes whatever the sink does.
  s.messages.push_back(orEmpty(text));
  if (s.messageSink) s.messageSink(orEmpty(text));
}

void mzShowLogTab() {
  Call("mzShowLogTab").done();
  hostState().logTabShown = true;
}

void mzLogText(const char* text) {
  Call("mzLogText").text(text).done();
  HostState& s = hostState();
  s.logLines.push_back(orEmpty(text));
  if (s.logSink) s.logSink(orEmpty(text));
}

int mzYesNoMessageBox(const char* question) {
  Call call("mzYesNoMessageBox");
  call.text(question);
  DialogRequest r;
  r.kind = DialogKind::YesNo;
  r.prompt = orEmpty(question);
  // When no source answers, the dialog's default "no" makes this 0.
  int yes = ask(r).accepted ? 1 : 0;
  call.result(yes);
  return yes;
}

int mzGetIntegerInput(const char* prompt, int defaultValue, int minimum, int maximum) {
  Call call("mzGetIntegerInput");
  call.text(prompt).number(defaultValue).number(minimum).number(maximum);
  DialogRequest r;
  r.kind = DialogKind::Integer;
  r.prompt = orEmpty(prompt);
  r.intDefault = defaultValue;
  r.intMinimum = minimum;
  r.intMaximum = maximum;
  // Only the number is used. `accepted` and `fromDefault` are dropped, so the plug-in cannot tell
  // a chosen value from the default.
  int value = ask(r).integer;
  call.result(value);
  return value;
}

float mzGetFloatInput(const char* prompt, float defaultValue, float minimum, float maximum) {
  Call call("mzGetFloatInput");
  call.text(prompt).real(defaultValue).real(minimum).real(maximum);
  DialogRequest r;
  r.kind = DialogKind::Float;
  r.prompt = orEmpty(prompt);
  r.floatDefault = defaultValue;
  r.floatMinimum = minimum;
  r.floatMaximum = maximum;
  float value = ask(r).real;
  // Turned into text first: a bare float would convert to the long long overload and lose its
  // fraction, so 0.5 would be traced as 0.
  call.result(mzhost::floatForTrace(value));
  return value;
}

int mzGetOpenFileName(const char* title, const char* defaultName, const char* filter, char* path) {
  return fileDialog("mzGetOpenFileName", DialogKind::OpenFile, title, defaultName, filter, path);
}

int mzGetSaveFileName(const char* title, const char* defaultName, const char* filter, char* path) {
  return fileDialog("mzGetSaveFileName", DialogKind::SaveFile, title, defaultName, filter, path);
}

void mzShowBusyCursor() {
  Call("mzShowBusyCursor").done();
  HostState& s = hostState();
  s.busyCursorShown = true;
  if (s.busySink) s.busySink(true);
}

void mzStopBusyCursor() {
  Call("mzStopBusyCursor").done();
  HostState& s = hostState();
  // A flag and not a counter: after two show calls, one stop call clears it.
  s.busyCursorShown = false;
  if (s.busySink) s.busySink(false);
}

// Leaves a trace line and changes no other state.
void mzUpdateActiveWindow() { Call("mzUpdateActiveWindow").done(); }

// ---- VMR and VTC --------------------------------------------------------------------------------

void* mzGetCurrentVMR(int* dimX, int* dimY, int* dimZ) {
  Call call("mzGetCurrentVMR");
  HostState& s = hostState();
  // Without a VMR the three dimensions are left unwritten, so the caller has to test the result
  // before using them.
  if (!s.vmr) {
    call.result("null");
    return nullptr;
  }
  if (dimX != nullptr) *dimX = s.vmr->dimX;
  if (dimY != nullptr) *dimY = s.vmr->dimY;
  if (dimZ != nullptr) *dimZ = s.vmr->dimZ;
  call.result("vmr");
  // Points at the host's own object, which the host keeps owning; the plug-in must not free it.
  return &*s.vmr;
}

// Unlinks first, then takes a document from the reader or from the kept run, checks its sample
// count against its header, and publishes it last. `flag` is traced and has no other effect here.
int mzLinkVTCToCurrentVMR(const char* vtcPath, int flag) {
  Call call("mzLinkVTCToCurrentVMR");
  call.text(vtcPath).number(flag);
  HostState& s = hostState();
  std::string path = orEmpty(vtcPath);
  // The run linked now, when the same path is linked again and the host keeps it.
  std::optional<mzhost::VtcDocument> same;
  // Keeping the run needs the same path text and the consent of relinkKeepsVtc; without that hook
  // the file is read again. Moving out of an optional leaves it engaged with an emptied document,
  // so the reset that follows is needed in this case too.
  if (s.vtc && s.vtc->path == path && s.relinkKeepsVtc && s.relinkKeepsVtc(path))
    same = std::move(s.vtc);
  // A failed link leaves no VTC: the plug-in then reads Status -1, not an older VTC.
  s.vtc.reset();
  // The protocol was attached to the VTC being unlinked, so it goes as well, even when the same
  // run is kept.
  s.protocol.reset();
  if (!vmrPresent("mzLinkVTCToCurrentVMR", "cannot link " + quoted(path))) {
    call.result(0);
    return 0;
  }
  // Comes before the choice between kept run and reading, so relinking a kept run also needs a
  // reader to be set.
  if (!s.loadVtc) {
    hostWarning("cannot link " + quoted(path) + ": this host has no VTC reader");
    call.result(0);
    return 0;
  }
  mzhost::VtcDocument doc;
  std::string reason;
  if (same) {
    // Moves the samples over without copying them. `same` still tests true afterwards, which the
    // later test on it relies on.
    doc = std::move(*same);
    doc.header = doc.linkedHeader;  // the protocol attached in the last session goes
  } else if (!runHook([&] { return s.loadVtc(path, doc, reason); }, reason)) {
    hostWarning("cannot link " + quoted(path) + ": " + (reason.empty() ? "not read" : reason));
    call.result(0);
    return 0;
  }
  const unsigned char* h = doc.header.data();
  mzhost::VoxelGrid grid = mzhost::gridOfVtcHeader(h);
  long long volumes = record::getInt32(h, vtc_header::NrOfVolumes);
  // A negative count is taken as zero volumes, so no samples are needed and the link can go
  // through with empty data.
  if (volumes < 0) volumes = 0;
  bool floatData = record::getInt32(h, vtc_header::DataType) == vtc_header::kFloatData;
  long long voxels = grid.voxelCount();
  // The header's type decides which vector is counted; samples placed in the other one do not help
  // and the count is then short.
  std::size_t have = floatData ? doc.floatSamples.size() : doc.intSamples.size();
  // Checked by division because the product itself could overflow: with 4 volumes, voxel counts
  // above a quarter of the largest long long are refused. The test for volumes above zero also
  // guards the division.
  if (volumes > 0 && voxels > std::numeric_limits<long long>::max() / volumes) {
    hostWarning("cannot link " + quoted(path) + ": its grid and volumes are too large");
    call.result(0);
    return 0;
  }
  long long need = voxels * volumes;
  // Too few samples are refused, surplus ones accepted. A 10 x 10 x 10 grid with 5 volumes needs
  // 5000, so 4999 fail and 5001 pass.
  if (static_cast<unsigned long long>(need) > have) {
    hostWarning("cannot link " + quoted(path) + ": " + std::to_string(have) + " " +
                (floatData ? "float" : "int16") + " samples, its grid of " +
                std::to_string(grid.nx) + " x " + std::to_string(grid.ny) + " x " +
                std::to_string(grid.nz) + " voxels and " + std::to_string(volumes) +
                " volumes need " + std::to_string(need));
    call.result(0);
    return 0;
  }
  // Path and grid are set here and not left to the reader. The path is stored as the plug-in
  // spelled it, and a later relink compares that exact text.
  doc.path = path;
  doc.grid = grid;
  // Saves the header as read, before mzSetVTCParametersOfCurrentVMR can write a protocol path into
  // it. A kept run already carries this copy, and its relink restores from it.
  if (!same) doc.linkedHeader = doc.header;
  // Published after the last check, so the data getters do not see a document whose samples fall
  // short of its header.
  s.vtc = std::move(doc);
  // A mask may have been loaded before this VTC. It stays if it has one byte per voxel of the new
  // grid: for 6000 voxels a mask of 5000 bytes is dropped.
  if (s.mask && static_cast<long long>(s.mask->bytes.size()) != voxels) s.mask.reset();
  call.result(1);
  return 1;
}

int mzGetHeaderOfVTCOfCurrentVMR(unsigned char* header) {
  Call call("mzGetHeaderOfVTCOfCurrentVMR");
  if (header == nullptr) {
    call.result(0);
    return 0;
  }
  HostState& s = hostState();
  if (!s.vmr || !s.vtc) {
    // Clears the whole record so that nothing stale is taken for a header; the caller must provide
    // vtc_header::kSize bytes.
    std::memset(header, 0, vtc_header::kSize);
    record::setInt32(header, vtc_header::Status, -1);
    call.result("0 {Status -1}");
    return 0;
  }
  // The plug-in gets a copy, so its edits do not reach the host until it hands the header back.
  std::memcpy(header, s.vtc->header.data(), vtc_header::kSize);
  call.result(1);
  return 1;
}

// Of the header handed back, only the protocol file is taken: the grid, the volumes and the
// sample type of a linked VTC do not change under its samples.
int mzSetVTCParametersOfCurrentVMR(unsigned char* header) {
  Call call("mzSetVTCParametersOfCurrentVMR");
  if (header == nullptr) {
    call.arg("null").result(0);
    return 0;
  }
  // Reads at most one byte less than the field holds, so a path written back below keeps a closing
  // NUL.
  std::string protocolPath =
      fieldText(header + vtc_header::ProtocolFile, vtc_header::ProtocolFileSize - 1);
  call.arg("{ProtocolFile " + quoteForTrace(protocolPath.c_str()) + "}");
  HostState& s = hostState();
  if (!s.vmr || !s.vtc) {
    hostWarning("mzSetVTCParametersOfCurrentVMR: no VTC is linked");
    call.result(0);
    return 0;
  }
  unsigned char* field = s.vtc->header.data() + vtc_header::ProtocolFile;
  // The full field is cleared first; otherwise the tail of a longer earlier path would remain
  // behind a shorter new one.
  std::memset(field, 0, vtc_header::ProtocolFileSize);
  std::memcpy(field, protocolPath.data(), protocolPath.size());
  // Dropped before the new one is read, so a failed read leaves no protocol and mzGetProtocol
  // reports zero conditions. The header already holds the new path by then.
  s.protocol.reset();
  // An empty path detaches the protocol and counts as success.
  if (protocolPath.empty()) {
    call.result(1);
    return 1;
  }
  if (!s.loadProtocol) {
    hostWarning("cannot attach the protocol " + quoted(protocolPath) +
                ": this host has no protocol reader");
    call.result(0);
    return 0;
  }
  // The reader fills a local document, so a read that fails halfway leaves nothing of itself in
  // the state.
  mzhost::ProtocolDocument doc;
  std::string reason;
  if (!runHook([&] { return s.loadProtocol(protocolPath, doc, reason); }, reason)) {
    hostWarning("cannot read the protocol " + quoted(protocolPath) + ": " +
                (reason.empty() ? "not read" : reason));
    call.result(0);
    return 0;
  }
  doc.path = protocolPath;
  s.protocol = std::move(doc);
  call.result(1);
  return 1;
}

float* mzGetVTCFloatDataOfCurrentVMR() {
  Call call("mzGetVTCFloatDataOfCurrentVMR");
  HostState& s = hostState();
  float* data = nullptr;
  // Null when the linked run holds int16 samples; the plug-in is then served by
  // mzGetVTCIntDataOfCurrentVMR. The pointer leads into the host's own samples, so writes change
  // them, and it ends with the run.
  if (s.vmr && s.vtc &&
      record::getInt32(s.vtc->header.data(), vtc_header::DataType) == vtc_header::kFloatData &&
      !s.vtc->floatSamples.empty())
    data = s.vtc->floatSamples.data();
  // The size is read only when `data` is set, because s.vtc may be empty otherwise.
  call.result(arrayForTrace("float", data, data ? s.vtc->floatSamples.size() : 0));
  return data;
}

short* mzGetVTCIntDataOfCurrentVMR() {
  Call call("mzGetVTCIntDataOfCurrentVMR");
  HostState& s = hostState();
  short* data = nullptr;
  // Any type other than kFloatData counts as int16, the same split that the link function uses
  // when it counts samples.
  if (s.vmr && s.vtc &&
      record::getInt32(s.vtc->header.data(), vtc_header::DataType) != vtc_header::kFloatData &&
      !s.vtc->intSamples.empty())
    data = s.vtc->intSamples.data();
  call.result(arrayForTrace("short", data, data ? s.vtc->intSamples.size() : 0));
  return data;
}

// ---- Mask ---------------------------------------------------------------------------------------

int mzLoadMaskToCurrentVMR(const char* maskPath) {
  Call call("mzLoadMaskToCurrentVMR");
  call.text(maskPath);
  HostState& s = hostState();
  std::string path = orEmpty(maskPath);
  // The old mask goes first, so a failed load leaves none instead of an outdated one.
  s.mask.reset();
  if (!vmrPresent("mzLoadMaskToCurrentVMR", "cannot load the mask " + quoted(path))) {
    call.result(0);
    return 0;
  }
  if (!s.loadMask) {
    hostWarning("cannot load the mask " + quoted(path) + ": this host has no mask reader");
    call.result(0);
    return 0;
  }
  mzhost::MaskDocument doc;
  std::string reason;
  if (!runHook([&] { return s.loadMask(path, doc, reason); }, reason)) {
    hostWarning("cannot load the mask " + quoted(path) + ": " +
                (reason.empty() ? "not read" : reason));
    call.result(0);
    return 0;
  }
  // Without a VTC there is no grid to compare with and the mask is taken as read; linking a VTC
  // later checks its size.
  if (s.vtc) {
    const mzhost::VoxelGrid& g = s.vtc->grid;
    // All three sizes zero means the reader gave no grid, and then the byte count alone decides.
    bool gridGiven = doc.grid.nx != 0 || doc.grid.ny != 0 || doc.grid.nz != 0;
    // For a VTC grid of 2 x 3 x 4 the mask needs 24 bytes, and a grid given as 4 x 3 x 2 is
    // refused although its count agrees.
    if ((gridGiven && !(doc.grid == g)) ||
        static_cast<long long>(doc.bytes.size()) != g.voxelCount()) {
      hostWarning("cannot load the mask " + quoted(path) + ": it has " +
                  std::to_string(doc.bytes.size()) + " voxels, the VTC grid of " +
                  std::to_string(g.nx) + " x " + std::to_string(g.ny) + " x " +
                  std::to_string(g.nz) + " has " + std::to_string(g.voxelCount()));
      call.result(0);
      return 0;
    }
  }
  doc.path = path;
  s.mask = std::move(doc);
  call.result(1);
  return 1;
}

unsigned char* mzGetMaskOfCurrentVMR() {
  Call call("mzGetMaskOfCurrentVMR");
  HostState& s = hostState();
  unsigned char* data = nullptr;
  if (s.vmr && s.mask && !s.mask->bytes.empty()) data = s.mask->bytes.data();
  call.result(arrayForTrace("bytes", data, data ? s.mask->bytes.size() : 0));
  return data;
}

// ---- Protocol -----------------------------------------------------------------------------------

int mzGetProtocol(unsigned char* protocolRecord) {
  Call call("mzGetProtocol");
  if (protocolRecord == nullptr) {
    call.result(0);
    return 0;
  }
  // Cleared before any check on the state, so a failed call still leaves a readable record with
  // zero conditions.
  std::memset(protocolRecord, 0, protocol_record::kSize);
  HostState& s = hostState();
  if (!s.vmr || !s.vtc || !s.protocol) {
    call.result("0 {NrOfConditions 0}");
    return 0;
  }
  std::size_t n = s.protocol->conditions.size();
  // The record's field is a 32-bit integer, so a larger count is held at its maximum instead of
  // wrapping to a negative number.
  int count = n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                  ? std::numeric_limits<std::int32_t>::max()
                  : static_cast<int>(n);
  record::setInt32(protocolRecord, protocol_record::NrOfConditions, count);
  call.result("1 {NrOfConditions " + std::to_string(count) + "}");
  return 1;
}

int mzGetProtocolCondition(int conditionIndex, unsigned char* conditionRecord) {
  Call call("mzGetProtocolCondition");
  call.number(conditionIndex);
  if (conditionRecord == nullptr) {
    call.result(0);
    return 0;
  }
  std::memset(conditionRecord, 0, condition_record::kSize);
  HostState& s = hostState();
  if (!s.vmr || !s.vtc || !s.protocol || conditionIndex < 0 ||
      static_cast<std::size_t>(conditionIndex) >= s.protocol->conditions.size()) {
    call.result(0);
    return 0;
  }
  mzhost::ProtocolCondition& c = s.protocol->conditions[conditionIndex];
  s.conditionFetched = conditionIndex;
  std::snprintf(reinterpret_cast<char*>(conditionRecord + condition_record::Name),
                condition_record::NameSize, "%s", c.name.c_str());
  std::size_t n = c.intervalStarts.size();
  int count = n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                  ? std::numeric_limits<std::int32_t>::max()
                  : static_cast<int>(n);
  record::setInt32(conditionRecord, condition_record::NrOfIntervals, count);
  record::setPointer(conditionRecord, condition_record::IntervalStarts,
                     n > 0 ? c.intervalStarts.data() : static_cast<std::int32_t*>(nullptr));
  call.result("1 {" + quoteForTrace(c.name.c_str()) + ", " + std::to_string(count) + " intervals}");
  return 1;
}

// ---- NR-VMPs ------------------------------------------------------------------------------------

int mzDeleteNRVMPsOfCurrentVMR() {
  Call call("mzDeleteNRVMPsOfCurrentVMR");
  HostState& s = hostState();
  // The maps go even when no VMR is current, and the result just tells whether there is one. Voxel
  // and name pointers handed out earlier are no longer valid.
  s.maps = mzhost::NrVmpSet();
  int ok = s.vmr ? 1 : 0;
  call.result(ok);
  return ok;
}

int mzCreateNRVMPsForCurrentVMR(int nrOfMaps, int timePointsPerMap, int flag,
                                unsigned char* mapsRecord) {
  Call call("mzCreateNRVMPsForCurrentVMR");
  call.number(nrOfMaps).number(timePointsPerMap).number(flag);
  HostState& s = hostState();
  if (mapsRecord == nullptr) {
    call.arg("null").result(0);
    return 0;
  }
  std::array<std::int32_t, 7> box;
  // The box is seven 32-bit integers in a row from XStart, 4 bytes apart, so the last one is read
  // at XStart + 24.
  for (std::size_t i = 0; i < box.size(); i++)
    box[i] = record::getInt32(mapsRecord, maps_record::XStart + 4 * i);
  std::string boxText = "{box";
  for (std::int32_t v : box) boxText += " " + std::to_string(v);
  call.arg(boxText + "}");
  if (!vmrPresent("mzCreateNRVMPsForCurrentVMR", "no maps created")) {
    call.result(0);
    return 0;
  }
  // Refused before the cast to an unsigned size, which would turn -1 into a huge count. Zero is
  // allowed and makes a set that is present but holds no maps.
  if (nrOfMaps < 0) {
    hostWarning("mzCreateNRVMPsForCurrentVMR: " + std::to_string(nrOfMaps) +
                " maps asked for; none created");
    call.result(0);
    return 0;
  }
  // Built aside, so a request that fails leaves the maps already in the state untouched.
  mzhost::NrVmpSet set;
  set.present = true;
  set.timePointsPerMap = timePointsPerMap;
  set.flag = flag;
  set.boundingBox = box;
  set.grid = mzhost::gridOfBoundingBox(box[0], box[1], box[2], box[3], box[4], box[5], box[6]);
  std::string reason;
  // Run as a hook because the sizes come from the plug-in: an allocation that fails throws, and
  // here becomes a warning and a 0 result.
  bool made = runHook(
      [&] {
        set.maps.resize(static_cast<std::size_t>(nrOfMaps));
        for (mzhost::NrVmp& m : set.maps) {
          m.voxels.assign(static_cast<std::size_t>(set.grid.voxelCount()), 0.0f);
          // Otherwise the time course stays empty and mzGetNRVMPOfCurrentVMR puts null in the
          // record.
          if (s.mapTimeCourses && timePointsPerMap > 0)
            m.timeCourse.assign(static_cast<std::size_t>(timePointsPerMap), 0.0f);
        }
        return true;
      },
      reason);
  if (!made) {
    hostWarning("mzCreateNRVMPsForCurrentVMR: cannot hold " + std::to_string(nrOfMaps) +
                " maps: " + reason);
    call.result(0);
    return 0;
  }
  // Replaces the earlier set, so the plug-in has to fetch its map pointers again.
  s.maps = std::move(set);
  call.result(1);
  return 1;
}

// The record always receives the host's name buffers, so that a caller writing through them
// never writes through null.
int mzGetNRVMPsOfCurrentVMR(unsigned char* mapsRecord) {
  Call call("mzGetNRVMPsOfCurrentVMR");
  if (mapsRecord == nullptr) {
    call.result(0);
    return 0;
  }
  mzhost::NrVmpSet& m = hostState().maps;
  std::memset(mapsRecord, 0, maps_record::kSize);
  const std::size_t ranges[4] = {maps_record::DisplayRange1, maps_record::DisplayRange2,
                                 maps_record::DisplayRange3, maps_record::DisplayRange4};
  for (int i = 0; i < 4; i++) record::setFloat(mapsRecord, ranges[i], m.displayRange[i]);
  // The name pointers lead into the host's buffers, so what the plug-in writes there takes effect
  // without a set call.
  record::setPointer(mapsRecord, maps_record::VTCFileName, m.vtcFileName.data());
  record::setPointer(mapsRecord, maps_record::ProtocolName, m.protocolName.data());
  for (std::size_t i = 0; i < m.boundingBox.size(); i++)
    record::setInt32(mapsRecord, maps_record::XStart + 4 * i, m.boundingBox[i]);
  // The record is filled in either case; this result alone tells whether maps exist.
  int ok = m.present ? 1 : 0;
  call.result(ok);
  return ok;
}

int mzSetNRVMPsParamsDisplayRange(unsigned char* mapsRecord) {
  Call call("mzSetNRVMPsParamsDisplayRange");
  if (mapsRecord == nullptr) {
    call.arg("null").result(0);
    return 0;
  }
  const std::size_t ranges[4] = {maps_record::DisplayRange1, maps_record::DisplayRange2,
                                 maps_record::DisplayRange3, maps_record::DisplayRange4};
  // Read before the test for maps, so the trace shows the requested ranges even when the call is
  // refused.
  float values[4];
  for (int i = 0; i < 4; i++) {
    values[i] = record::getFloat(mapsRecord, ranges[i]);
    call.real(values[i]);
  }
  mzhost::NrVmpSet& m = hostState().maps;
  if (!m.present) {
    call.result(0);
    return 0;
  }
  for (int i = 0; i < 4; i++) m.displayRange[i] = values[i];
  call.result(1);
  return 1;
}

float* mzGetNRVMPOfCurrentVMR(int mapIndex, unsigned char* mapRecord) {
  Call call("mzGetNRVMPOfCurrentVMR");
  call.number(mapIndex);
  mzhost::NrVmpSet& m = hostState().maps;
  // Done before the index is checked, so a refused call leaves an empty record. The record is
  // optional: with null the caller gets just the voxels.
  if (mapRecord != nullptr) std::memset(mapRecord, 0, map_record::kSize);
  if (!m.present || mapIndex < 0 || static_cast<std::size_t>(mapIndex) >= m.maps.size()) {
    call.result("null");
    return nullptr;
  }
  // A reference, since the record and the result point into this map's own name, time course and
  // voxels.
  mzhost::NrVmp& map = m.maps[mapIndex];
  if (mapRecord != nullptr) {
    record::setPointer(mapRecord, map_record::Name, map.name.data());
    record::setInt32(mapRecord, map_record::Type, map.type);
    record::setPointer(
        mapRecord, map_record::TimeCourse,
        map.timeCourse.empty() ? static_cast<float*>(nullptr) : map.timeCourse.data());
  }
  float* voxels = map.voxels.empty() ? nullptr : map.voxels.data();
  call.result(arrayForTrace("float", voxels, map.voxels.size()));
  return voxels;
}

int mzSetNRVMPParametersOfCurrentVMR(int mapIndex, unsigned char* mapRecord) {
  Call call("mzSetNRVMPParametersOfCurrentVMR");
  call.number(mapIndex);
  if (mapRecord == nullptr) {
    call.arg("null").result(0);
    return 0;
  }
  std::int32_t type = record::getInt32(mapRecord, map_record::Type);
  call.arg("{type " + std::to_string(type) + "}");
  mzhost::NrVmpSet& m = hostState().maps;
  if (!m.present || mapIndex < 0 || static_cast<std::size_t>(mapIndex) >= m.maps.size()) {
    call.result(0);
    return 0;
  }
  // Of the record, just the type is taken over. The name and the time course were handed out as
  // pointers, so changes to them are already in place.
  m.maps[mapIndex].type = type;
  call.result(1);
  return 1;
}

int mzSaveNRVMPsOfCurrentVMR(const char* path) {
  Call call("mzSaveNRVMPsOfCurrentVMR");
  call.text(path);
  HostState& s = hostState();
  std::string target = orEmpty(path);
  if (!s.maps.present) {
    hostWarning("cannot save maps to " + quoted(target) + ": there are none");
    call.result(0);
    return 0;
  }
  // With no save hook nothing is written, yet the call succeeds and the path is noted, which lets
  // a caller of the host see what was asked for.
  if (s.saveMaps) {
    std::string reason;
    if (!runHook([&] { return s.saveMaps(target, s, reason); }, reason)) {
      const std::string text = "cannot save maps to " + quoted(target) + ": " +
                               (reason.empty() ? "not written" : reason);
      // With a sink set, the text is stored among the warnings and given to the sink in place of
      // hostWarning().
      if (s.saveErrorSink) {
        s.warnings.push_back(text);
        s.saveErrorSink(text);
      } else {
        hostWarning(text);
      }
      call.result(0);
      return 0;
    }
  }
  // Failed saves return earlier, so the list holds the accepted paths in call order, repeats
  // included.
  s.savedMapPaths.push_back(target);
  call.result(1);
  return 1;
}

}  // extern "C"
