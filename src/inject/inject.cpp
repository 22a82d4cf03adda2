/*
 * Text is checked and cut here before it reaches a platform injector, and the process-wide
 * injector is picked here. TypeStringUntil passes text through TypeableText and SplitWords, which
 * uses SplitChunks for overlong words, and asks its stop callback between the pieces. The free
 * functions forward to Default(), which builds its injector on first use from ChosenLayer and then
 * keeps it, so the accessible target has to be set before that.
 */
#include "inject/inject.h"

#include <memory>

#include "base/log.h"
#include "base/utf8.h"
#include "inject/backend.h"
#include "inject/inject_gnome.h"
#include "inject/inject_wayland.h"
#include "inject/inject_x11.h"

namespace inject {

namespace {

// Obsidian's windows carry the class "obsidian" on X11; on Wayland its app_id
// was "obsidian" too and is "md.obsidian.Obsidian" in newer releases.
constexpr std::string_view kReturnKeyApps[] = {"obsidian", "md.obsidian.Obsidian"};

// Classes and app_ids of terminals that do not say "term" in their name.
constexpr std::string_view kTerminalApps[] = {"urxvt",
                                              "rxvt",
                                              "alacritty",
                                              "kitty",
                                              "foot",
                                              "footclient",
                                              "konsole",
                                              "st-256color",
                                              "tilix",
                                              "guake",
                                              "tilda",
                                              "sakura",
                                              "wezterm",
                                              "org.wezfurlong.wezterm",
                                              "kgx",
                                              "org.gnome.console",
                                              "com.mitchellh.ghostty",
                                              "ghostty",
                                              "blackbox",
                                              "qterminal",
                                              "yakuake",
                                              "eterm",
                                              "cool-retro-term",
                                              "xterm",
                                              "uxterm"};

bool isVariationSelector(char32_t r) { return r == 0xFE0E || r == 0xFE0F; }
constexpr char32_t kZeroWidthJoiner = 0x200D;

// The fallback when no desktop injector opens, so Default() has something to return; DefaultReady
// recognises it by its type.
class NullInjector : public KeyInjector {
 public:
  void TypeString(std::string_view) override {}
  void Backspace(int) override {}
  void ShiftLeftN(int) override {}
  std::string FrontmostBundleID() override { return ""; }
};

}  // namespace

bool IsReturnKeyApp(std::string_view id) {
  // The comparison is exact, case included, unlike the one for terminals.
  for (auto app : kReturnKeyApps) {
    if (app == id) return true;
  }
  return false;
}

bool IsTerminalApp(std::string_view id) {
  std::string lower = base::utf8::ToLower(id);
  if (lower.find("term") != std::string::npos) return true;  // xterm, gnome-terminal, terminator
  // The id has been lowercased, so entries in the list must be lowercase to match.
  for (auto app : kTerminalApps) {
    if (app == lower) return true;
  }
  return false;
}

std::string_view TypeableText(std::string_view text) {
  // Cutting comes before the validity check, so bad bytes after a NUL don't reject the text before
  // it. Without a NUL, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  return base::utf8::Valid(text) ? text : std::string_view();
}

std::vector<std::string_view> SplitChunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  size_t i = 0;
  auto next = [&](size_t at) { return base::utf8::Decode(text.substr(at)); };
  while (i < text.size()) {
    size_t start = i;
    // The first code point is taken whatever it is, so a selector or joiner at the very start
    // forms a unit instead of stalling the loop.
    i += next(i).second;
    while (i < text.size()) {
      auto [r, n] = next(i);
      if (isVariationSelector(r)) {
        i += n;
      } else if (r == kZeroWidthJoiner) {
        i += n;
        // A joiner takes the next code point with it: two 4-byte emoji around a 3-byte joiner make
        // one unit of 11 bytes. A joiner that ends the text simply closes its unit.
        if (i < text.size()) i += next(i).second;
      } else {
        break;
      }
    }
    chunks.push_back(text.substr(start, i - start));
  }
  return chunks;
}

// The pieces are consecutive views into text that together cover it exactly, so text must outlive
// them. With size 5, "ab cd ef" gives "ab cd " and "ef".
std::vector<std::string_view> SplitWords(std::string_view text, size_t size) {
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t word = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i - word > 4 * size) {
      // One long run without spaces: cut between units, never inside one.
      if (word > start) out.push_back(text.substr(start, word - start));
      size_t from = word, at = word;
      for (std::string_view unit : SplitChunks(text.substr(word, i - word))) {
        // The check runs before the unit is added, so a piece can exceed size by part of a unit
        // but is never empty. With size 10, a 45-byte ASCII word yields four pieces of 10.
        if (at - from >= size) {
          out.push_back(text.substr(from, at - from));
          from = at;
        }
        at += unit.size();
      }
      // The uncut tail, 5 bytes in that example, stays open and joins the white space and words
      // after it.
      start = from;
    }
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i - start >= size) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (i > start) out.push_back(text.substr(start, i - start));
  return out;
}

bool KeyInjector::TypeStringUntil(std::string_view text, const std::function<bool()>& stopped) {
  for (std::string_view part : SplitWords(TypeableText(text))) {
    // An empty callback means the typing can't be interrupted. There is no check after the last
    // piece, so a stop arriving then still returns true, as does text with nothing typeable.
    if (stopped && stopped()) return false;
    TypeString(part);
  }
  return true;
}

void RouteText(std::string_view text, bool return_key_app,
               const std::function<void(std::string_view)>& typeUTF8,
               const std::function<void()>& pressReturn) {
  if (!return_key_app || text.find('\n') == std::string_view::npos) {
    typeUTF8(text);
    return;
  }
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view part = text.substr(0, nl);
    if (!part.empty()) typeUTF8(part);
    // Leaving before pressReturn gives one Return per newline and none after the last part:
    // "a\n\nb" becomes a, Return, Return, b.
    if (nl == std::string_view::npos) break;
    pressReturn();
    text.remove_prefix(nl + 1);
  }
}

namespace {

// A function-local static is constructed on first use, so it is ready however early
// SetAccessibleTarget is called.
AccessibleTarget& accessibleTarget() {
  static AccessibleTarget target;
  return target;
}

}  // namespace

void SetAccessibleTarget(AccessibleTarget target) { accessibleTarget() = std::move(target); }

namespace {

std::unique_ptr<KeyInjector>& defaultInjector() {
  // Destroyed at exit, which puts back any key it still has remapped.
  static std::unique_ptr<KeyInjector> injector = []() -> std::unique_ptr<KeyInjector> {
    if (const auto& layer = ChosenLayer(); layer && *layer == Layer::kWlroots) {
      auto w = WaylandInjector::Create(WaylandInjector::Options{});
      // A failure here is not final: control falls through to the X11 injector below.
      if (w) return std::move(*w);
    }
    if (const auto& layer = ChosenLayer(); layer && *layer == Layer::kGnome) {
      GnomeInjector::Options options;
      // The target is read once, while the injector is being built.
      options.target = accessibleTarget();
      auto g = GnomeInjector::Create(std::move(options));
      if (g) return std::move(*g);
      base::Logf("{}", g.error().message());
      // GNOME does not fall back to X11; the failure is logged and typing does nothing.
      return std::make_unique<NullInjector>();
    }
    // Reached for the X11 layer, after a failed wlroots attempt, and also when ChosenLayer itself
    // holds an error.
    auto x = X11Injector::Create(X11Injector::Options{});
    if (x) return std::move(*x);
    return std::make_unique<NullInjector>();
  }();
  return injector;
}

}  // namespace

KeyInjector& Default() { return *defaultInjector(); }

bool DefaultReady() {
  // Asking whether it is ready opens the injector if nothing has used it yet.
  KeyInjector& injector = Default();
  // A GNOME injector can exist before its session has started, so its type alone doesn't answer
  // the question.
  if (auto* g = dynamic_cast<GnomeInjector*>(&injector)) return g->Started();
  return dynamic_cast<NullInjector*>(&injector) == nullptr;
}

void TypeString(std::string_view text) { Default().TypeString(text); }
void Backspace(int count) { Default().Backspace(count); }
void ShiftLeftN(int count) { Default().ShiftLeftN(count); }
std::string FrontmostBundleID() { return Default().FrontmostBundleID(); }

}  // namespace inject
