#include "base/fault.h"

#include "base/log.h"

namespace base {

namespace {

std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

Error RecoverFault(std::string_view who, std::exception_ptr e) {
  // Taken while the catching frame is still on the stack, so the trace shows
  // which guard caught it.
  Error err(faultText(e));
  Logf("[lifecycle] {} panic recovered: {}\n{}", who, err.message(), StackTrace());
  return err;
}

}  // namespace base
