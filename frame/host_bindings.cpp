// The host function pointers of the plug-in and their binding by name: every pointer the
// session calls the host through, the table of all 150 host functions in lookup order, and
// InitMZAccess, which fills the pointers from the running process.
#include "host_bindings.h"

#include <dlfcn.h>

#include "host_function_list.h"

// ---- Host function pointers ---------------------------------------------------------------------
// Each pointer bears its host function's name. They are hidden (the typed ones, shared with the
// session) or internal (the others), so that no pointer is ever exported under a host function's
// name.

namespace hostfn {
#define MZ_DEFINE_TYPED(name, session) MZ_HIDDEN name##_t* name = nullptr;
MZ_HOST_FUNCTIONS(MZ_DEFINE_TYPED, MZ_HOST_FUNCTION_IGNORE)
#undef MZ_DEFINE_TYPED

// Bound like the others and never called.
namespace {
#define MZ_DEFINE_UNTYPED(name) mzUnusedHostFunction_t* name = nullptr;
MZ_HOST_FUNCTIONS(MZ_HOST_FUNCTION_IGNORE_TYPED, MZ_DEFINE_UNTYPED)
#undef MZ_DEFINE_UNTYPED
}  // namespace
}  // namespace hostfn

// ---- Binding table ------------------------------------------------------------------------------

namespace {

// One entry per host function, in lookup order: its name, its place in the order a session
// first reaches it (0: not a session's), how to store a lookup result in its pointer, and how
// to read the pointer back.
struct Binding {
  const char* name;
  int session;
  void (*store)(void* address);
  const void* (*value)();
};

// A function pointer travels through dlsym as a data pointer; the platform guarantees the
// round trip.
// clang-format off
#define MZ_BINDING(name, session, type)                                                     \
  Binding{#name, session,                                                                  \
          [](void* address) { hostfn::name = reinterpret_cast<type*>(address); },          \
          []() { return reinterpret_cast<const void*>(hostfn::name); }},
// clang-format on
#define MZ_TYPED(name, session) MZ_BINDING(name, session, name##_t)
#define MZ_UNTYPED(name) MZ_BINDING(name, 0, mzUnusedHostFunction_t)

const Binding kBindings[] = {MZ_HOST_FUNCTIONS(MZ_TYPED, MZ_UNTYPED)};

#undef MZ_TYPED
#undef MZ_UNTYPED
#undef MZ_BINDING

constexpr std::size_t kBindingCount = sizeof kBindings / sizeof kBindings[0];
static_assert(kBindingCount == 150, "the host offers 150 functions to bind");

}  // namespace

namespace hostfn {

// The first function in the order a session reaches them whose pointer is null.
const char* firstUnboundSessionFunction() {
  const Binding* first = nullptr;
  for (const Binding& b : kBindings)
    if (b.session > 0 && b.value() == nullptr && (first == nullptr || b.session < first->session))
      first = &b;
  return first != nullptr ? first->name : nullptr;
}

std::size_t bindingTableSize() { return kBindingCount; }

const char* bindingTableName(std::size_t index) {
  return index < kBindingCount ? kBindings[index].name : nullptr;
}

const void* bindingTableValue(std::size_t index) {
  return index < kBindingCount ? kBindings[index].value() : nullptr;
}

}  // namespace hostfn

// ---- Binding ------------------------------------------------------------------------------------

bool InitMZAccess() {
  // The handle on the running process is kept for the life of the process.
  void* process = dlopen(nullptr, RTLD_LAZY);
  if (process == nullptr) return false;
  void* versionQuery = dlsym(process, kBindings[0].name);
  kBindings[0].store(versionQuery);
  if (versionQuery == nullptr) return false;
  for (std::size_t i = 1; i < kBindingCount; i++)
    kBindings[i].store(dlsym(process, kBindings[i].name));
  return true;
}
