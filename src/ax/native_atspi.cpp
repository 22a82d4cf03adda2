// The accessibility layer over AT-SPI 2.
//
// AT-SPI has no "focused element" call: the focused element is found by
// looking for the active window among the applications on the accessibility
// bus and, inside it, for the element in the FOCUSED state.
//
// libatspi keeps process-wide state and is not thread-safe, so every call
// runs on one thread of ours that also dispatches the library's D-Bus
// traffic on a main context of its own (not the default one, which a GTK
// main loop elsewhere in the process may be running). Callers wait for that
// thread with a bound and take the negative result when it is exceeded.
#include <atspi/atspi.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ax/edit.h"
#include "ax/native.h"
#include "ax/verify.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/unique_c_ptr.h"

namespace ax::native {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each D-Bus call to an application; one that does not answer costs this much.
constexpr int kCallTimeoutMs = 1000;
// Looking for the focused element stops after this, whatever was found.
constexpr auto kSearchBudget = 2500ms;
// How long a caller waits for the accessibility thread.
constexpr auto kCallerBound = 6s;
// How long a caller that gave up on an edit under way waits for it to be
// undone: the few calls left, each bounded by kCallTimeoutMs.
constexpr auto kSettleBound = 12s;
// Limits on the walk when an application cannot search its own tree.
constexpr int kMaxApps = 256;
constexpr int kMaxWindows = 64;
constexpr int kMaxNodes = 5000;
constexpr int kMaxChildren = 512;

template <typename T>
using Ref = base::UniqueCPtr<T, g_object_unref>;
template <typename T>
using GOwned = base::UniqueCPtr<T, g_free>;

void freeArray(GArray* a) { g_array_free(a, TRUE); }
using ArrayPtr = base::UniqueCPtr<GArray, freeArray>;

// A GError out-parameter that frees what it receives.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { clear(); }
  GError** out() {
    clear();
    return &e_;
  }
  bool failed() const { return e_ != nullptr; }

 private:
  void clear() { base::AdoptC<g_error_free>(std::exchange(e_, nullptr)); }
  GError* e_ = nullptr;
};

bool hasState(AtspiAccessible* a, AtspiStateType s) {
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), s);
}

Ref<AtspiAccessible> childAt(AtspiAccessible* parent, int i) {
  ErrorSlot err;
  Ref<AtspiAccessible> c(atspi_accessible_get_child_at_index(parent, i, err.out()));
  if (err.failed()) return nullptr;
  return c;
}

int childCount(AtspiAccessible* a) {
  ErrorSlot err;
  int n = atspi_accessible_get_child_count(a, err.out());
  return err.failed() || n < 0 ? 0 : n;
}

// The last FOCUSED element in document order (the innermost when focus is
// reported on nested elements), asked of the application in one call.
Ref<AtspiAccessible> focusedByCollection(AtspiAccessible* window) {
  Ref<AtspiCollection> col(atspi_accessible_get_collection_iface(window));
  if (!col) return nullptr;
  ArrayPtr states(g_array_new(FALSE, FALSE, sizeof(AtspiStateType)));
  AtspiStateType focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(states.get(), focused);
  Ref<AtspiStateSet> set(atspi_state_set_new(states.get()));
  Ref<AtspiMatchRule> rule(atspi_match_rule_new(
      set.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
      ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
  ErrorSlot err;
  ArrayPtr found(atspi_collection_get_matches(
      col.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, err.out()));
  if (!found) return nullptr;
  Ref<AtspiAccessible> best;
  for (guint i = 0; i < found->len; ++i) {
    Ref<AtspiAccessible> a(g_array_index(found.get(), AtspiAccessible*, i));
    if (a) best = std::move(a);
  }
  return best;
}

// The same search done here, bounded in nodes and time, for applications
// without the Collection interface.
Ref<AtspiAccessible> focusedByWalk(AtspiAccessible* window, Clock::time_point deadline) {
  Ref<AtspiAccessible> best;
  int visited = 0;
  std::function<void(AtspiAccessible*)> walk = [&](AtspiAccessible* a) {
    if (++visited > kMaxNodes || Clock::now() > deadline) return;
    Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    if (!set || atspi_state_set_contains(set.get(), ATSPI_STATE_DEFUNCT)) return;
    if (atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSED)) {
      best.reset(static_cast<AtspiAccessible*>(g_object_ref(a)));
    }
    // Tables and lists that manage their descendants can hold any number of them.
    if (atspi_state_set_contains(set.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) return;
    int n = std::min(childCount(a), kMaxChildren);
    for (int i = 0; i < n; ++i) {
      if (auto c = childAt(a, i)) walk(c.get());
    }
  };
  walk(window);
  return best;
}

Ref<AtspiAccessible> focusedElement(Clock::time_point deadline) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  int apps = std::min(childCount(desktop.get()), kMaxApps);
  for (int i = 0; i < apps && Clock::now() < deadline; ++i) {
    auto app = childAt(desktop.get(), i);
    if (!app) continue;
    int windows = std::min(childCount(app.get()), kMaxWindows);
    for (int j = 0; j < windows && Clock::now() < deadline; ++j) {
      auto window = childAt(app.get(), j);
      if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
      if (auto f = focusedByCollection(window.get())) return f;
      return focusedByWalk(window.get(), deadline);
    }
  }
  return nullptr;
}

// Text and editability of one element.
struct TextElement {
  Ref<AtspiText> text;
  Ref<AtspiEditableText> editable;  // null unless it takes edits now
};

std::optional<TextElement> focusedText() {
  auto el = focusedElement(Clock::now() + kSearchBudget);
  if (!el) return std::nullopt;
  TextElement t;
  t.text.reset(atspi_accessible_get_text_iface(el.get()));
  if (!t.text) return std::nullopt;
  if (hasState(el.get(), ATSPI_STATE_EDITABLE)) {
    t.editable.reset(atspi_accessible_get_editable_text_iface(el.get()));
  }
  return t;
}

int32_t kindOfFocused() {
  auto el = focusedElement(Clock::now() + kSearchBudget);
  if (!el) return -1;
  ErrorSlot err;
  AtspiRole role = atspi_accessible_get_role(el.get(), err.out());
  int32_t k = 0;
  if (!err.failed() && role == ATSPI_ROLE_TERMINAL) k |= kKindTerminal;
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(el.get()));
  Ref<AtspiText> text(atspi_accessible_get_text_iface(el.get()));
  if (set && text && atspi_state_set_contains(set.get(), ATSPI_STATE_MULTI_LINE) &&
      atspi_state_set_contains(set.get(), ATSPI_STATE_EDITABLE)) {
    k |= kKindMultiLine;
  }
  return k;
}

// The caret is never cached: asking it waits for the application's own loop.
int32_t answersFocused() {
  auto el = focusedElement(Clock::now() + kSearchBudget);
  if (!el) return 0;
  ErrorSlot err;
  Ref<AtspiText> text(atspi_accessible_get_text_iface(el.get()));
  if (text) {
    atspi_text_get_caret_offset(text.get(), err.out());
  } else {
    GHashTable* attrs = atspi_accessible_get_attributes(el.get(), err.out());
    if (attrs) g_hash_table_unref(attrs);
  }
  return err.failed() ? 0 : 1;
}

struct SupportResult {
  int32_t supported = 0;
  std::optional<int64_t> location;
};

SupportResult checkSupport() {
  SupportResult r;
  auto t = focusedText();
  if (!t) return r;
  ErrorSlot err;
  int n = atspi_text_get_n_selections(t->text.get(), err.out());
  if (!err.failed() && n > 0) {
    GOwned<AtspiRange> range(atspi_text_get_selection(t->text.get(), 0, err.out()));
    if (!err.failed() && range) r.location = std::min(range->start_offset, range->end_offset);
  }
  if (!r.location) {
    int caret = atspi_text_get_caret_offset(t->text.get(), err.out());
    if (!err.failed() && caret >= 0) r.location = caret;
  }
  r.supported = r.location && t->editable ? 1 : 0;
  return r;
}

struct ValueResult {
  bool ok = false;
  std::string text;
};

ValueResult readFocused() {
  auto t = focusedText();
  if (!t) return {};
  ErrorSlot err;
  int count = atspi_text_get_character_count(t->text.get(), err.out());
  if (err.failed() || count < 0) return {};
  GOwned<gchar> s(atspi_text_get_text(t->text.get(), 0, count, err.out()));
  if (err.failed() || !s) return {};
  return {true, s.get()};
}

// One element's text and editing calls, for ReplaceWhole.
class AtspiTextOps : public TextOps {
 public:
  explicit AtspiTextOps(TextElement& t) : t_(t) {}

  std::optional<std::string> Read() override {
    ErrorSlot err;
    int count = atspi_text_get_character_count(t_.text.get(), err.out());
    if (err.failed() || count < 0) return std::nullopt;
    GOwned<gchar> s(atspi_text_get_text(t_.text.get(), 0, count, err.out()));
    if (err.failed() || !s) return std::nullopt;
    return std::string(s.get());
  }
  std::optional<int> Caret() override {
    ErrorSlot err;
    int caret = atspi_text_get_caret_offset(t_.text.get(), err.out());
    if (err.failed() || caret < 0) return std::nullopt;
    return caret;
  }
  bool SetCaret(int at) override {
    ErrorSlot err;
    return atspi_text_set_caret_offset(t_.text.get(), at, err.out()) && !err.failed();
  }
  bool Select(int start, int end) override {
    ErrorSlot err;
    int n = atspi_text_get_n_selections(t_.text.get(), err.out());
    if (err.failed()) return false;
    gboolean ok = n > 0 ? atspi_text_set_selection(t_.text.get(), 0, start, end, err.out())
                        : atspi_text_add_selection(t_.text.get(), start, end, err.out());
    return ok && !err.failed();
  }
  bool Delete(int start, int end) override {
    ErrorSlot err;
    return atspi_editable_text_delete_text(t_.editable.get(), start, end, err.out()) &&
           !err.failed();
  }
  bool Insert(int at, const std::string& text) override {
    ErrorSlot err;
    return atspi_editable_text_insert_text(t_.editable.get(), at, text.c_str(),
                                           static_cast<gint>(text.size()), err.out()) &&
           !err.failed();
  }

 private:
  TextElement& t_;
};

int32_t replaceFocused(int64_t location, int64_t length, const std::string& text, EditGate& gate) {
  auto t = focusedText();
  if (!t || !t->editable) return 0;
  AtspiTextOps ops(*t);
  return ReplaceWhole(ops, location, length, text, gate);
}

// Every call from here on gives up by the deadline, until this goes.
class CallsBoundedBy {
 public:
  explicit CallsBoundedBy(Clock::time_point deadline) : deadline_(deadline) { Tighten(); }
  CallsBoundedBy(const CallsBoundedBy&) = delete;
  CallsBoundedBy& operator=(const CallsBoundedBy&) = delete;
  ~CallsBoundedBy() { atspi_set_timeout(kCallTimeoutMs, -1); }

  // The next call may take what is left.
  void Tighten() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    atspi_set_timeout(static_cast<int>(std::clamp<int64_t>(left.count(), 1, kCallTimeoutMs)), -1);
  }
  bool Expired() const { return Clock::now() >= deadline_; }

 private:
  Clock::time_point deadline_;
};

struct VerifyResult {
  int32_t outcome = static_cast<int32_t>(Delivery::Unverifiable);
  const char* why = "no answer in time";
};

VerifyResult verifyFocused(const std::string& typed, Clock::time_point deadline) {
  CallsBoundedBy calls(deadline);
  auto el = focusedElement(deadline);
  CaretReading::Kind kind = CaretReading::Text;
  Ref<AtspiText> text;
  if (!el) {
    kind = calls.Expired() ? CaretReading::Failed : CaretReading::NoText;
  } else {
    calls.Tighten();
    ErrorSlot err;
    AtspiRole role = atspi_accessible_get_role(el.get(), err.out());
    if (err.failed()) {
      kind = CaretReading::Failed;
    } else if (role == ATSPI_ROLE_TERMINAL) {
      kind = CaretReading::Terminal;
    } else if (role == ATSPI_ROLE_PASSWORD_TEXT) {
      kind = CaretReading::Secret;
    } else {
      text.reset(atspi_accessible_get_text_iface(el.get()));
      if (!text) kind = CaretReading::NoText;
    }
  }
  const int n = ReadLength(g_utf8_strlen(typed.c_str(), -1));
  auto read = [&]() -> CaretReading {
    if (kind != CaretReading::Text) return {kind, {}};
    calls.Tighten();
    ErrorSlot err;
    int caret = atspi_text_get_caret_offset(text.get(), err.out());
    if (err.failed()) return {CaretReading::Failed, {}};
    if (caret < 0) return {CaretReading::NoCaret, {}};
    calls.Tighten();
    GOwned<gchar> s(atspi_text_get_text(text.get(), std::max(0, caret - n), caret, err.out()));
    if (err.failed() || !s) return {CaretReading::Failed, {}};
    return {CaretReading::Text, s.get()};
  };
  auto pause = [&] {
    auto until = std::min(deadline, Clock::now() + 10ms);
    std::this_thread::sleep_until(until);
  };
  DeliveryCheck c = Judge(
      typed, read, [&] { return calls.Expired(); }, pause);
  return {static_cast<int32_t>(c.outcome), c.why.empty() ? "" : c.why.data()};
}

std::optional<std::string> beforeCaret(int n, Clock::time_point deadline) {
  CallsBoundedBy calls(deadline);
  auto el = focusedElement(deadline);
  if (!el || calls.Expired()) return std::nullopt;
  calls.Tighten();
  ErrorSlot err;
  AtspiRole role = atspi_accessible_get_role(el.get(), err.out());
  if (err.failed() || role == ATSPI_ROLE_TERMINAL || role == ATSPI_ROLE_PASSWORD_TEXT) {
    return std::nullopt;
  }
  calls.Tighten();
  if (!hasState(el.get(), ATSPI_STATE_EDITABLE)) return std::nullopt;
  Ref<AtspiText> text(atspi_accessible_get_text_iface(el.get()));
  if (!text) return std::nullopt;
  calls.Tighten();
  int at = atspi_text_get_caret_offset(text.get(), err.out());
  if (err.failed() || at < 0) return std::nullopt;
  calls.Tighten();
  int selections = atspi_text_get_n_selections(text.get(), err.out());
  if (!err.failed() && selections > 0) {
    calls.Tighten();
    GOwned<AtspiRange> range(atspi_text_get_selection(text.get(), 0, err.out()));
    if (!err.failed() && range) at = std::min({at, range->start_offset, range->end_offset});
  }
  if (at == 0) return std::string();
  calls.Tighten();
  GOwned<gchar> s(atspi_text_get_text(text.get(), std::max(0, at - n), at, err.out()));
  if (err.failed() || !s || calls.Expired()) return std::nullopt;
  return std::string(s.get());
}

// The thread that owns every libatspi call.
class Worker {
 public:
  static Worker& Get() {
    static Worker w;
    return w;
  }

  // Runs job on the accessibility thread; `negative` when the bus is missing
  // or the answer does not come within the bound.
  template <typename R>
  R Run(std::function<R()> job, R negative) {
    return Run(std::move(job), std::move(negative), callerBound());
  }
  template <typename R>
  R Run(std::function<R()> job, R negative, std::chrono::milliseconds bound) {
    auto ch = std::make_shared<base::Channel<R>>(1);
    auto task = [this, ch, negative, job = std::move(job)] {
      if (ch->Closed()) return;  // the caller stopped waiting before it began
      ch->TrySend(connect() ? job() : negative);
    };
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
    std::optional<R> r;
    if (post(ctx, std::move(task))) r = ch->Receive(ctx);
    cancel();
    ch->Close();
    return r ? std::move(*r) : negative;
  }

  // Runs an edit. A caller past its bound abandons it: an edit not begun
  // never happens, and one under way is undone before the caller returns,
  // so nothing lands after the caller has fallen back to something else.
  int32_t RunEdit(std::function<int32_t(EditGate&)> job) {
    auto gate = std::make_shared<EditGate>();
    auto ch = std::make_shared<base::Channel<int32_t>>(1);
    auto task = [this, gate, ch, job = std::move(job)] { ch->TrySend(connect() ? job(*gate) : 0); };
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), callerBound());
    std::optional<int32_t> r;
    if (!post(ctx, std::move(task))) {
      cancel();
      return 0;
    }
    r = ch->Receive(ctx);
    cancel();
    if (r) return *r;
    if (gate->Abandon()) return 0;
    // Every call the job still makes is bounded, so this wait is too.
    auto [undo, stop] = base::WithTimeout(base::Context::Background(), kSettleBound);
    r = ch->Receive(undo);
    stop();
    return r.value_or(0);
  }

  void SetCallerBound(std::chrono::milliseconds d) { bound_ms_ = d.count(); }

 private:
  Worker() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_.get(), FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_.get());
      g_main_loop_run(loop_.get());
      if (connected_) atspi_exit();
      g_main_context_pop_thread_default(ctx_.get());
    });
  }

  ~Worker() {
    g_main_context_invoke(ctx_.get(), &Worker::quit, loop_.get());
    thread_.join();
  }

  // On the accessibility thread. A failed attempt is undone so that a later
  // call tries again (the bus may come up after we did).
  bool connect() {
    if (connected_) return true;
    int rc = atspi_init();
    if (rc != 0) {
      atspi_exit();
      return false;
    }
    atspi_set_main_context(ctx_.get());
    atspi_set_timeout(kCallTimeoutMs, -1);
    connected_ = true;
    return true;
  }

  std::chrono::milliseconds callerBound() const { return std::chrono::milliseconds(bound_ms_); }

  template <typename F>
  bool post(const base::Context& ctx, F task) {
    if (!tasks_.Send(ctx, std::function<void()>(std::move(task)))) return false;
    // Only a doorbell: the task itself goes through the channel, whose
    // locking the thread sanitizer can see (GLib's own it cannot).
    g_main_context_invoke(ctx_.get(), &Worker::drain, this);
    return true;
  }

  static gboolean drain(gpointer self) {
    auto* w = static_cast<Worker*>(self);
    while (auto task = w->tasks_.TryReceive().value) (*task)();
    return G_SOURCE_REMOVE;
  }
  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  base::Channel<std::function<void()>> tasks_{64};
  base::UniqueCPtr<GMainContext, g_main_context_unref> ctx_;
  base::UniqueCPtr<GMainLoop, g_main_loop_unref> loop_;  // released before its context
  std::thread thread_;
  bool connected_ = false;  // accessibility thread only
  std::atomic<int64_t> bound_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kCallerBound).count()};
};

}  // namespace

int32_t checkPolishSupport(int64_t* location) {
  auto r = Worker::Get().Run<SupportResult>(checkSupport, SupportResult{});
  if (r.location && location) *location = *r.location;
  return r.supported;
}

char* readValue() {
  auto v = Worker::Get().Run<ValueResult>(readFocused, ValueResult{});
  if (!v.ok) return nullptr;
  char* out = static_cast<char*>(std::malloc(v.text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, v.text.c_str(), v.text.size() + 1);
  return out;
}

void freeString(char* s) { std::free(s); }

int32_t focusedKind() { return Worker::Get().Run<int32_t>(kindOfFocused, -1); }

int32_t focusedAnswers() { return Worker::Get().Run<int32_t>(answersFocused, 0); }

int32_t replaceTextInFocused(int64_t location, int64_t length, const char* text) {
  // AT-SPI offsets are 32-bit; D-Bus refuses text that is not UTF-8.
  if (!text || location < 0 || length < 0 || location > INT_MAX || length > INT_MAX - location ||
      !g_utf8_validate(text, -1, nullptr)) {
    return 0;
  }
  std::string copy(text);
  return Worker::Get().RunEdit(
      [=](EditGate& gate) { return replaceFocused(location, length, copy, gate); });
}

int32_t verifyTyped(const char* typed, int64_t budgetMs, const char** why) {
  VerifyResult r;
  if (typed && g_utf8_validate(typed, -1, nullptr) && budgetMs > 0) {
    std::string copy(typed);
    const auto budget = std::chrono::milliseconds(budgetMs);
    const auto deadline = Clock::now() + budget;
    r = Worker::Get().Run<VerifyResult>([copy, deadline] { return verifyFocused(copy, deadline); },
                                        VerifyResult{}, budget);
  }
  if (why) *why = r.why;
  return r.outcome;
}

char* readBeforeCaret(int32_t maxChars, int64_t budgetMs) {
  if (maxChars <= 0 || budgetMs <= 0) return nullptr;
  const auto budget = std::chrono::milliseconds(budgetMs);
  const auto deadline = Clock::now() + budget;
  auto r = Worker::Get().Run<std::optional<std::string>>(
      [maxChars, deadline] { return beforeCaret(maxChars, deadline); }, std::nullopt, budget);
  if (!r) return nullptr;
  char* out = static_cast<char*>(std::malloc(r->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, r->c_str(), r->size() + 1);
  return out;
}

void setCallerBoundForTesting(std::chrono::milliseconds bound) {
  Worker::Get().SetCallerBound(bound);
}

}  // namespace ax::native
