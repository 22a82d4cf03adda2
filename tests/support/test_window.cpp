/*
 * Each exchange with the window is one line written to the child's stdin and one line read back.
 * The focus, text and id methods send their command through call(), which takes the answer before
 * the next can go out. Create() has to consume the unsolicited "ready" first, or it would pass for
 * the answer to "activate".
 */
#include "support/test_window.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

const char* TestWindowPath() { return KELO_TESTWIN_PATH; }

base::Result<std::unique_ptr<TestWindow>> TestWindow::Create(const std::string& title) {
  ChildProcess::Options opts;
  opts.stdinPipe = true;
  auto p = ChildProcess::Spawn({TestWindowPath(), title}, opts);
  if (!p) return base::Fail(p.error());
  std::unique_ptr<TestWindow> w(new TestWindow());
  // Set before the early returns below, because the destructor they trigger dereferences process_.
  w->process_ = std::move(*p);
  if (w->readLine(10s) != "ready") return base::Fail("test window did not map");
  if (!w->Activate()) return base::Fail("test window did not become active");
  return w;
}

TestWindow::~TestWindow() {
  process_->CloseStdin();  // EOF makes the window quit
  process_->Wait(2s);
}

std::string TestWindow::readLine(std::chrono::milliseconds timeout) {
  return process_->ReadLine(timeout).value_or("<timeout>");
}

std::string TestWindow::call(const std::string& line, std::chrono::milliseconds timeout) {
  if (!process_->Write(line + "\n")) return "<eof>";
  return readLine(timeout);
}

bool TestWindow::FocusEntry() { return call("focus-entry", 5s) == "ok"; }
bool TestWindow::FocusView() { return call("focus-view", 5s) == "ok"; }
// The 5 s outlast the 3 s after which the window itself answers "inactive".
bool TestWindow::Activate() { return call("activate", 5s) == "active"; }

namespace {
// get() throws for valid JSON that is not a string, so that comes back unchanged too.
std::string unquote(const std::string& s) {
  try {
    return nlohmann::json::parse(s).get<std::string>();
  } catch (const std::exception&) {
    return s;  // "<timeout>" and the like, as they are
  }
}
}  // namespace

std::string TestWindow::EntryText() { return unquote(call("entry", 5s)); }
std::string TestWindow::ViewText() { return unquote(call("view", 5s)); }
bool TestWindow::SetEntryText(const std::string& s) {
  return call("set-entry " + nlohmann::json(s).dump(), 5s) == "ok";
}
bool TestWindow::SetViewText(const std::string& s) {
  return call("set-view " + nlohmann::json(s).dump(), 5s) == "ok";
}
// The "0" in front turns "<timeout>" into "0<timeout>", which stoul reads as 0 instead of
// throwing; "123" becomes "0123", still decimal 123.
unsigned long TestWindow::WindowId() { return std::stoul("0" + call("xid", 5s)); }

std::string TestWindow::waitText(const char* cmd, const std::string& want,
                                 std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    // Reading comes before the clock check, so even a zero timeout gets one look at the text.
    got = unquote(call(cmd, 5s));
    if (got == want || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(20ms);
  }
}

std::string TestWindow::WaitEntryText(const std::string& want, std::chrono::milliseconds timeout) {
  return waitText("entry", want, timeout);
}
std::string TestWindow::WaitViewText(const std::string& want, std::chrono::milliseconds timeout) {
  return waitText("view", want, timeout);
}

}  // namespace testsupport
