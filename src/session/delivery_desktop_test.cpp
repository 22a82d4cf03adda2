// The end-of-session delivery check with the real keyboard and the real
// accessibility layer: text typed into GTK fields and xterm on the headless
// desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "ax/verify.h"
#include "inject/inject_x11.h"
#include "session/delivery.h"
#include "session/parts.h"
#include "support/test_window.h"
#include "support/xterm.h"

namespace session {
namespace {

using namespace std::chrono_literals;

// Generous for a busy machine: a verdict comes as soon as the text is there.
ax::DeliveryCheck patient(std::string_view typed) { return ax::VerifyTyped(typed, 5s); }

class DeliveryDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inj = inject::X11Injector::Create({});
    ASSERT_TRUE(inj) << inj.error().message();
    keys_ = std::move(*inj);
    err_ = std::tmpfile();
    ASSERT_TRUE(err_);
    log_ = std::make_unique<sessionLog>(true, nullptr, err_);
  }
  void TearDown() override {
    log_.reset();
    if (err_) std::fclose(err_);
  }

  std::unique_ptr<testsupport::TestWindow> Entry() {
    auto w = testsupport::TestWindow::Create("kelo-delivery-test");
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return nullptr;
    EXPECT_TRUE((*w)->FocusEntry());
    EXPECT_TRUE((*w)->SetEntryText("Dear Sir, "));
    return std::move(*w);
  }

  ax::Delivery Check(std::string_view typed, std::string* failure) {
    return checkDelivery(patient, typed, *keys_, *log_, failure);
  }

  std::string Log() {
    std::fflush(err_);
    std::rewind(err_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, err_)) > 0;) out.append(buf, n);
    return out;
  }

  std::unique_ptr<inject::X11Injector> keys_;
  std::FILE* err_ = nullptr;
  std::unique_ptr<sessionLog> log_;
};

TEST_F(DeliveryDesktop, TypedIntoAnEntryIsDelivered) {
  auto w = Entry();
  ASSERT_TRUE(w);
  const std::string typed = "hello wörld.";
  keys_->TypeString(typed);
  ASSERT_EQ(w->WaitEntryText("Dear Sir, " + typed), "Dear Sir, " + typed);
  std::string failure;
  EXPECT_EQ(Check(typed, &failure), ax::Delivery::Delivered);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(Log(), "[kelo] delivery: delivered\n");
}

// Checked at once after typing, as the session does: the field may still be
// taking the keys in, which must not read as a failure.
TEST_F(DeliveryDesktop, CheckedRightAfterTypingIsNeverAFalseFailure) {
  auto w = Entry();
  ASSERT_TRUE(w);
  std::string typed;
  for (int i = 0; i < 5; ++i) typed += " and the quick brown fox";
  keys_->TypeString(typed);
  std::string failure;
  EXPECT_NE(Check(typed, &failure), ax::Delivery::NotDelivered);
  EXPECT_EQ(w->WaitEntryText("Dear Sir, " + typed), "Dear Sir, " + typed);
}

TEST_F(DeliveryDesktop, TextChangedBehindOurBackIsNotDelivered) {
  auto w = Entry();
  ASSERT_TRUE(w);
  keys_->TypeString("hello");
  ASSERT_EQ(w->WaitEntryText("Dear Sir, hello"), "Dear Sir, hello");
  ASSERT_TRUE(w->SetEntryText("something else"));
  std::string failure;
  EXPECT_EQ(Check("hello", &failure), ax::Delivery::NotDelivered);
  const std::string app = keys_->FrontmostBundleID();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(failure, "the text did not arrive in " + app);
  EXPECT_EQ(Log(), "[kelo] delivery: not delivered\n") << "never the text itself";
}

TEST_F(DeliveryDesktop, TypedIntoXtermIsUnverifiable) {
  auto x = testsupport::Xterm::Start();
  ASSERT_TRUE(x);
  keys_->TypeString("hello\n");  // the terminal hands on whole lines
  ASSERT_EQ(x->WaitTyped("hello\n"), "hello\n");
  std::string failure;
  EXPECT_EQ(Check("hello\n", &failure), ax::Delivery::Unverifiable);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(Log(), "[kelo] delivery: unverifiable (no accessible text)\n");
}

TEST_F(DeliveryDesktop, WindowGoneBeforeTheCheckIsNotDelivered) {
  auto w = Entry();
  ASSERT_TRUE(w);
  keys_->TypeString("hello");
  ASSERT_EQ(w->WaitEntryText("Dear Sir, hello"), "Dear Sir, hello");
  w.reset();
  std::string failure;
  EXPECT_NE(Check("hello", &failure), ax::Delivery::Delivered);
}

}  // namespace
}  // namespace session
