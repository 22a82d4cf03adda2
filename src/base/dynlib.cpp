/*
 * Loads a library and remembers the first name it lacks, so a caller can bind a whole table and
 * check once at the end.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

#include "base/format.h"

namespace base {

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& soname) {
  // RTLD_NOW makes unresolved functions fail here rather than at their first call.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(Errorf("load {}", why != nullptr ? why : soname + ": unknown error"));
  }
  return DynamicLibrary(handle, soname);
}

void* DynamicLibrary::symbol(const char* name) {
  void* p = dlsym(handle_, name);
  if (p == nullptr && missing_.empty()) missing_ = name;
  return p;
}

Result<void> DynamicLibrary::Complete() const {
  if (missing_.empty()) return Ok();
  return Fail(Errorf("load {}: {} is missing", soname_, missing_));
}

}  // namespace base
