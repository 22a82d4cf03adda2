/*
 * Spawns the service and holds Start back until its first output line gives the URL; an error
 * return destroys the Child and the process handle it owns.
 */
#include "support/localsvc_child.h"

#include <cstdlib>

namespace localsvc {

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& binary,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds ready) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess::Options opts;
  // Makes standard error readable line by line, which WaitForLog and UnreadLog depend on.
  opts.err = testsupport::ChildProcess::Stream::Lines;
  auto p = testsupport::ChildProcess::Spawn(argv, opts);
  if (!p) return base::Fail(p.error());
  std::unique_ptr<Child> c(new Child());
  c->process_ = std::move(*p);
  auto line = c->process_->ReadLine(ready);
  constexpr std::string_view kPrefix = "listening on ";
  if (!line || line->rfind(kPrefix, 0) != 0) {
    return base::Fail(base::Errorf("{} did not report listening (got {})", binary,
                                   line ? *line : std::string("nothing")));
  }
  c->url_ = line->substr(kPrefix.size());
  auto colon = c->url_.rfind(':');
  c->port_ = std::atoi(c->url_.c_str() + colon + 1);
  return c;
}

}  // namespace localsvc
