// Ownership of handles from C libraries (X11, GLib, AT-SPI, PortAudio, curl):
//
//   base::UniqueCPtr<XkbDescRec, [](XkbDescPtr k) { XkbFreeKeyboard(k, 0, True); }> desc;
//   base::UniqueCPtr<char, g_free> text(atspi_text_get_text(...));
//   base::UniqueCPtr<CURL, curl_easy_cleanup> curl(curl_easy_init());
//
// The release function is part of the type, so a handle costs one pointer and
// is released exactly once on every path, never for a null handle.
#pragma once

#include <memory>
#include <type_traits>

namespace base {

namespace detail {
template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* p) const {
    // Some C free functions return a status (XFree, fclose); it is of no use here.
    if (p != nullptr) static_cast<void>(Free(p));
  }
};
}  // namespace detail

template <typename T, auto Free>
using UniqueCPtr = std::unique_ptr<T, detail::CFree<Free>>;

// Takes ownership of a raw handle with the release function deduced from use:
// auto name = base::AdoptC<g_free>(atspi_accessible_get_name(...));
template <auto Free, typename T>
UniqueCPtr<T, Free> AdoptC(T* p) {
  return UniqueCPtr<T, Free>(p);
}

}  // namespace base
