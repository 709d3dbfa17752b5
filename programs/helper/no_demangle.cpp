// The static helper links with --wrap=__cxa_demangle, so that the default
// terminate handler's one call of the demangler lands here: it then prints
// the mangled name of the exception's type, and the demangler (a twentieth
// of the binary each first use uploads) stays out of the helper.
#include <cstddef>

extern "C" char* __wrap___cxa_demangle(const char*, char*, size_t*, int* status) {
  // -2: "not a valid name", after which the handler prints the name as is.
  if (status != nullptr) *status = -2;
  return nullptr;
}
