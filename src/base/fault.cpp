#include "base/fault.h"

#include "base/log.h"

namespace base {

namespace {

std::string faultText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

Error RecoverFault(std::string_view who, const std::exception_ptr& e) {
  // Taken while the catching frame is still on the stack, so the trace shows
  // which guard caught it.
  Error err(faultText(e));
  Logf("[lifecycle] {} panic recovered: {}\n{}", who, err.message(), StackTrace());
  return err;
}

}  // namespace base
