#include "indicator/indicator.h"

namespace indicator {

base::Result<std::unique_ptr<Surface>> NewWaylandSurface() {
  return base::Fail("the indicator has no Wayland surface yet");
}

}  // namespace indicator
