// Keyboard injection: makes text appear in the window that has the keyboard
// focus by posting synthetic key events.
//
//   inject::TypeString("héllo 😀");   // the process-wide injector on $DISPLAY
//   inject::Backspace(3);
//
// Code that types on the session's behalf takes a KeyInjector&, so tests can
// hand it a RecordingInjector (fake_injector.h) instead of the desktop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace inject {

// The seam between the program and the desktop's keyboard. Callers serialise
// their use; implementations report no errors (text that cannot be typed is
// dropped, as a keyboard would drop it).
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Types UTF-8 text into the focused window. Text that is not valid UTF-8 is
  // not typed at all; nothing after an embedded NUL is typed.
  virtual void TypeString(std::string_view text) = 0;
  // Types text as TypeString does, a few words per call, and asks stopped()
  // before each call: a long text can be interrupted, and between two words,
  // never inside one. True when all of it was typed.
  virtual bool TypeStringUntil(std::string_view text, const std::function<bool()>& stopped);
  // Presses BackSpace count times; nothing for a count of 0 or less.
  virtual void Backspace(int count) = 0;
  // Presses Shift+Left count times, extending the selection leftwards;
  // nothing for a count of 0 or less.
  virtual void ShiftLeftN(int count) = 0;
  // The WM_CLASS class of the active window (on Wayland the activated
  // toplevel's app_id), "" when there is none.
  virtual std::string FrontmostBundleID() = 0;
};

// What the GNOME layer reaches through the accessibility interface, which
// lives above this module: the program sets it at start, before Default() is
// first used.
struct AccessibleTarget {
  // Inserts text at the focused field's caret; false when it cannot.
  std::function<bool(std::string_view)> insert;
  // True when the focused application answers an accessibility call.
  std::function<bool()> answers;
};
void SetAccessibleTarget(AccessibleTarget target);

// The process-wide injector of the session (see ChooseLayer in backend.h): on
// a wlroots compositor the Wayland one, on GNOME under Wayland mutter's
// remote-desktop one, otherwise the one on $DISPLAY, opened
// on first use. When neither can be opened it is an injector that does nothing.
KeyInjector& Default();

// Whether Default() can type: on GNOME its remote-desktop session is started;
// elsewhere whether it is more than the injector that does nothing.
bool DefaultReady();

// The operations of Default().
void TypeString(std::string_view text);
void Backspace(int count);
void ShiftLeftN(int count);
std::string FrontmostBundleID();

// Applications (by WM_CLASS class, or app_id on Wayland) in which a newline is sent as a press of
// Return between separately typed parts of the text.
bool IsReturnKeyApp(std::string_view id);

// Terminals (by WM_CLASS class or app_id, in any case): a Return typed into
// one runs what stands on its command line.
bool IsTerminalApp(std::string_view id);

// The text up to its first NUL, or "" when that is not valid UTF-8.
std::string_view TypeableText(std::string_view text);

// Splits valid UTF-8 into the units that are typed as one group: a code point
// followed by any variation selectors (U+FE0E, U+FE0F) and zero-width-joiner
// continuations (U+200D and the code point after it). A skin-tone modifier,
// a combining mark or the second half of a flag starts a group of its own.
std::vector<std::string_view> SplitChunks(std::string_view text);

// Splits valid UTF-8 into the runs TypeStringUntil types at once: whole
// words with the white space after them, about `size` bytes each; a word
// longer than four times that is cut between two SplitChunks units.
std::vector<std::string_view> SplitWords(std::string_view text, size_t size = 48);

// TypeString's routing, apart from the platform: in a return-key application
// a text with newlines is typed part by part with pressReturn between the
// parts (empty parts are skipped); otherwise typeUTF8 gets the whole text.
void RouteText(std::string_view text, bool return_key_app,
               const std::function<void(std::string_view)>& typeUTF8,
               const std::function<void()>& pressReturn);

}  // namespace inject
