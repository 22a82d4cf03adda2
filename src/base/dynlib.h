// A shared library loaded on first use rather than at start, for what most
// runs never need: its functions are bound by name into a table of pointers.
//
//   auto lib = base::DynamicLibrary::Open("libcanberra.so.0");
//   if (!lib) return lib.error();
//   lib->Bind(t.play, "ca_context_play");
//   if (auto ok = lib->Complete(); !ok) return ok.error();  // names the first missing one
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

class DynamicLibrary {
 public:
  // Never unloaded: a library's own state and threads may outlive any use.
  // Fails with the loader's reason, which names the file.
  static Result<DynamicLibrary> Open(const std::string& soname);

  template <typename F>
  void Bind(F*& fn, const char* name) {
    fn = reinterpret_cast<F*>(symbol(name));
  }

  // Fails naming the first function Bind did not find.
  Result<void> Complete() const;

 private:
  DynamicLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const char* name);

  void* handle_;
  std::string soname_;
  std::string missing_;
};

}  // namespace base
