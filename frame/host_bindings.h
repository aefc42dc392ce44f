// The pointers through which the plug-in calls the host, bound by name in InitMZAccess.
//
// Each pointer bears the name of the host function it receives. They live in a namespace and
// have hidden visibility, so the dynamic linker never confuses the pointer `mzLogText` with the
// host's function `mzLogText`. Null until bound, and null again for a function the host lacks.
#pragma once

#include <cstddef>

#include "host_api.h"
#include "host_function_list.h"

#define MZ_HIDDEN __attribute__((visibility("hidden")))

namespace hostfn {
#define MZ_DECLARE_TYPED(name, session) extern MZ_HIDDEN name##_t* name;
MZ_HOST_FUNCTIONS(MZ_DECLARE_TYPED, MZ_HOST_FUNCTION_IGNORE)
#undef MZ_DECLARE_TYPED

// The first host function a session calls that is not bound, or null when all are.
MZ_HIDDEN const char* firstUnboundSessionFunction();

// The binding table, in lookup order, for checks: its size (150), the host function name of
// entry `index` (from 0; null past the end) and the value its pointer holds now.
MZ_HIDDEN std::size_t bindingTableSize();
MZ_HIDDEN const char* bindingTableName(std::size_t index);
MZ_HIDDEN const void* bindingTableValue(std::size_t index);

}  // namespace hostfn

// Looks the 150 host functions up by name in the running process into the pointers above.
// False when the process cannot be opened or lacks mzGetVersionOfHalcyraMZ (nothing after it is
// looked up); otherwise every pointer holds its lookup, null or not.
bool InitMZAccess();
