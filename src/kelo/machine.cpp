/*
 * Turns dictation tokens into typing actions, one token at a time. step picks the handler for the
 * current state and returns a new state with a list of actions; nothing is typed here, so the
 * caller has to carry the state forward and perform the actions in order. Commas and sentence ends
 * are held until the next token shows whether they are wanted. After the wake word, words are
 * collected and compared with the command table, and go out as text if they form no command.
 * Reprocess hands a token back to be stepped again in the new state, and end settles what is still
 * pending.
 */
#include "kelo/machine.h"

#include <functional>
#include <string_view>
#include <type_traits>

#include "base/utf8.h"

namespace kelo {

const char* ModeWord(Mode m) { return m == ModeLegal ? "legal" : "normal"; }
// Any word other than "legal", the empty one included, gives normal mode.
Mode ModeFromWord(std::string_view word) { return word == "legal" ? ModeLegal : ModeNormal; }

namespace {

// Merges several lambdas into one visitor. The visitors below have no catch-all arm, so a new
// token or state type without an arm of its own fails to compile.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// --- The command table -------------------------------------------------------

using Effect = std::function<StepResult(const Flags&)>;

// phrase holds the lower-case words after the wake word. effect receives the current flags and
// returns the complete next state, so it must copy the flags it does not mean to change.
struct Command {
  std::vector<std::string> phrase;
  Effect effect;
};

// The command ends in postKeloCmd, where a comma or sentence end that the recogniser puts after
// the spoken command is dropped.
Effect setCapsLockTo(bool on) {
  return [on](const Flags& f) {
    Flags n = f;
    n.CapsLock = on;
    return StepResult{{postKeloCmd{}, n}, {}};
  };
}

StepResult toggleCapsLock(const Flags& f) {
  Flags n = f;
  n.CapsLock = !f.CapsLock;
  return StepResult{{postKeloCmd{}, n}, {}};
}

// Built once and not changed afterwards, so the pointers from findCommand stay valid and
// stepKeloCmd can compare commands by address.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {{"polish"},
       [](const Flags& f) {
         return StepResult{{keloPolish{}, f}, {BeginPolish{}}};
       }},
      {{"legal", "mode"},
       [](const Flags& f) {
         Flags n = f;
         n.Mode = ModeLegal;
         n.SentenceStart = true;
         // Goes straight to flowing: once Mode is legal, step itself drops the marks that
         // postKeloCmd would have to absorb.
         return StepResult{{flowing{}, n}, {SwitchMode{ModeLegal}}};
       }},
      {{"speech", "mode"},
       [](const Flags& f) {
         Flags n = f;
         n.Mode = ModeNormal;
         return StepResult{{postKeloCmd{}, n}, {SwitchMode{ModeNormal}}};
       }},
      {{"caps", "lock", "on"}, setCapsLockTo(true)},
      {{"caps", "lock", "off"}, setCapsLockTo(false)},
      {{"caps", "on"}, setCapsLockTo(true)},
      {{"caps", "off"}, setCapsLockTo(false)},
      {{"toggle", "caps"}, toggleCapsLock},
      {{"toggle", "caps", "lock"}, toggleCapsLock},
  };
  return table;
}

bool equalsPhrase(const std::vector<AccumulatedWord>& w, const std::vector<std::string>& phrase) {
  if (w.size() != phrase.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].Word != phrase[i]) return false;
  }
  return true;
}

// Also true when both are equally long, so a caller looking for a longer command has to compare
// the sizes as well.
bool startsPhrase(const std::vector<AccumulatedWord>& w, const std::vector<std::string>& phrase) {
  if (phrase.size() < w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].Word != phrase[i]) return false;
  }
  return true;
}

const Command* findCommand(const std::vector<AccumulatedWord>& w) {
  for (const auto& c : commands()) {
    if (equalsPhrase(w, c.phrase)) return &c;
  }
  return nullptr;
}

// --- Helpers for the tables --------------------------------------------------

StepResult same(const MachineState& s, std::vector<Action> actions = {}) {
  return StepResult{s, std::move(actions)};
}

StepResult drop(const MachineState& s) { return same(s, {DropToken{}}); }

// Keeps two sets of flags: those from before the wake word, needed if it has to be typed as text
// after all, and next, which a command will act on. now starts the timeout.
MachineState enterKeloCmd(const MachineState& s, const Flags& next, double now) {
  return MachineState{keloCmd{{}, s.flags, now}, next};
}

// Flags after a word was typed.
Flags afterWord(Flags f) {
  f.SentenceStart = false;
  f.PrevDisfluency = false;
  f.LastWasEmoji = false;
  f.DidInject = true;
  return f;
}

// Flags after an emoji was typed: it ends a sentence.
Flags afterEmoji(Flags f) {
  f.SentenceStart = true;
  f.PrevDisfluency = false;
  f.LastWasEmoji = true;
  f.DidInject = true;
  return f;
}

// The deletion has to come first, or it would remove the emoji instead of the spoken phrase.
std::vector<Action> emojiActions(const EmojiHit& h) {
  return {Backspace{h.BackspaceCount}, InjectEmoji{h.Emoji, h.PrependSpace, h.MatchedWordCount}};
}

bool isClosingAfterFiller(const std::string& p) {
  return p == ")" || p == ":" || p == ";" || p == "]" || p == "}";
}

}  // namespace

size_t commandCount() { return commands().size(); }

bool isKeloWord(const Token& t) {
  const auto* w = std::get_if<Word>(&t);
  return w && base::utf8::ToLower(w->Content) == kWakeWord;
}

// Does not modify s. The legal mode check comes before the choice of handler, so a dropped mark
// leaves a half-spoken command or phrase as it was.
StepResult Machine::step(const MachineState& s, const Token& t, double timeout, double now) const {
  // In legal mode punctuation comes only from spoken substitutions.
  if (s.flags.Mode == ModeLegal &&
      (std::holds_alternative<EOS>(t) || std::holds_alternative<Comma>(t) ||
       std::holds_alternative<Punct>(t))) {
    return drop(s);
  }
  return std::visit(overloaded{
                        [&](const flowing&) { return stepFlowing(s, t, timeout, now); },
                        [&](const commaHeld&) { return stepCommaHeld(s, t, timeout, now); },
                        [&](const eosHeld&) { return stepEOSHeld(s, t, timeout, now); },
                        [&](const keloCmd&) { return stepKeloCmd(s, t, timeout, now); },
                        [&](const postKeloCmd&) { return stepPostKeloCmd(s, t, timeout, now); },
                        [&](const keloPolish&) { return stepKeloPolish(s, t, timeout, now); },
                    },
                    s.variant);
}

StepResult Machine::stepFlowing(const MachineState& s, const Token& t, double, double now) const {
  const Flags& f = s.flags;
  return std::visit(
      overloaded{
          [&](const Word& w) -> StepResult {
            if (isKeloWord(t)) return {enterKeloCmd(s, f, now), {}};
            // FlushWord gets the flags from before this word, because afterWord has already
            // cleared SentenceStart in the new state.
            return {{flowing{}, afterWord(f)},
                    {FlushWord{w.Content, f.DidInject, f.SentenceStart, now, f.LastWasEmoji}}};
          },
          [&](const Punct& p) -> StepResult {
            if (f.PrevDisfluency && isClosingAfterFiller(p.Content)) return drop(s);
            Flags n = f;
            n.LastWasEmoji = false;
            return {{flowing{}, n}, {FlushPunct{p.Content}}};
          },
          [&](const EOS& e) -> StepResult {
            // An emoji has already ended the sentence, and a filler at the start of one leaves
            // nothing for the mark to end.
            if (f.LastWasEmoji || (f.PrevDisfluency && f.SentenceStart)) return drop(s);
            Flags n = f;
            n.SentenceStart = true;
            // The mark is not typed yet, but SentenceStart is set now, so whatever follows sees a
            // finished sentence.
            return {{eosHeld{e.Char}, n}, {}};
          },
          [&](const Comma&) -> StepResult {
            if (f.PrevDisfluency) return drop(s);
            return {{commaHeld{}, f}, {}};
          },
          [&](const Disfluency&) -> StepResult {
            Flags n = f;
            // The flag lasts until a word or an emoji is typed, so several marks after one filler
            // can be dropped.
            n.PrevDisfluency = true;
            return {{flowing{}, n}, {DropToken{}}};
          },
          [&](const EmojiHit& h) -> StepResult {
            return {{flowing{}, afterEmoji(f)}, emojiActions(h)};
          },
          [&](const EmojiMiss&) -> StepResult {
            return {{flowing{}, afterWord(f)},
                    {FlushWord{"emoji", f.DidInject, f.SentenceStart, now, false}}};
          },
      },
      t);
}

// The held comma is typed only when a word, a mark or a missed emoji follows. A sentence end
// replaces it, a second comma merges with it, and a filler, the wake word or an emoji hit discards
// it.
StepResult Machine::stepCommaHeld(const MachineState& s, const Token& t, double, double now) const {
  const Flags& f = s.flags;
  return std::visit(
      overloaded{
          [&](const Word& w) -> StepResult {
            if (isKeloWord(t)) return {enterKeloCmd(s, f, now), {}};
            return {{flowing{}, afterWord(f)},
                    {FlushPunct{","}, FlushWord{w.Content, true, f.SentenceStart, now, false}}};
          },
          [&](const Punct& p) -> StepResult {
            return {{flowing{}, f}, {FlushPunct{","}, FlushPunct{p.Content}}};
          },
          [&](const EOS& e) -> StepResult {
            Flags n = f;
            n.SentenceStart = true;
            return {{eosHeld{e.Char}, n}, {}};
          },
          [&](const Comma&) -> StepResult {
            return {{commaHeld{}, f}, {}};
          },
          [&](const Disfluency&) -> StepResult {
            Flags n = f;
            n.PrevDisfluency = true;
            return {{flowing{}, n}, {DropToken{}}};
          },
          [&](const EmojiHit& h) -> StepResult {
            // The comma never reached the target, so the deletion count needs no allowance for it:
            // "eat pizza, emoji" deletes the 6 code points of " pizza".
            return {{flowing{}, afterEmoji(f)}, emojiActions(h)};
          },
          [&](const EmojiMiss&) -> StepResult {
            return {{flowing{}, afterWord(f)},
                    {FlushPunct{","}, FlushWord{"emoji", true, f.SentenceStart, now, false}}};
          },
      },
      t);
}

// A held mark is typed before a word, another mark or the wake word. A comma or a filler leaves it
// held, and an emoji hit discards it, so "pizza. emoji" leaves just the emoji.
StepResult Machine::stepEOSHeld(const MachineState& s, const Token& t, double, double now) const {
  const Flags& f = s.flags;
  const std::string& held = std::get<eosHeld>(s.variant).Char;
  return std::visit(overloaded{
                        [&](const Word& w) -> StepResult {
                          if (isKeloWord(t)) {
                            Flags n = f;
                            n.LastWasEmoji = false;
                            n.DidInject = true;
                            // The mark goes out before any command can take effect. n records that
                            // something was typed, while the entry flags keep the state from
                            // before it.
                            return {enterKeloCmd(s, n, now), {FlushEOS{held}}};
                          }
                          return {{flowing{}, afterWord(f)},
                                  {FlushEOS{held}, FlushWord{w.Content, true, true, now, false}}};
                        },
                        [&](const Punct& p) -> StepResult {
                          Flags n = f;
                          n.LastWasEmoji = false;
                          n.DidInject = true;
                          return {{flowing{}, n}, {FlushEOS{held}, FlushPunct{p.Content}}};
                        },
                        [&](const EOS& e) -> StepResult {
                          // The latest mark wins: a full stop followed by a question mark types
                          // only the question mark.
                          return {{eosHeld{e.Char}, f}, {}};
                        },
                        [&](const Comma&) -> StepResult { return drop(s); },
                        [&](const Disfluency&) -> StepResult {
                          Flags n = f;
                          n.PrevDisfluency = true;
                          return {{s.variant, n}, {}};
                        },
                        [&](const EmojiHit& h) -> StepResult {
                          return {{flowing{}, afterEmoji(f)}, emojiActions(h)};
                        },
                        [&](const EmojiMiss&) -> StepResult {
                          return {{flowing{}, afterWord(f)},
                                  {FlushEOS{held}, FlushWord{"emoji", true, true, now, false}}};
                        },
                    },
                    t);
}

StepResult Machine::stepKeloCmd(const MachineState& s, const Token& t, double timeout,
                                double now) const {
  const auto& cmd = std::get<keloCmd>(s.variant);
  if (const auto* w = std::get_if<Word>(&t)) {
    // The limit counts from the wake word and is checked only when a word
    // arrives.
    if (now - cmd.entryTime > timeout) return flushKeloAsText(s, t, now);
    // Works on a copy, so the new word is not in cmd.accumulated when flushKeloAsText runs. It
    // goes out once, through Reprocess, and not a second time with the collected words.
    std::vector<AccumulatedWord> words = cmd.accumulated;
    words.push_back({base::utf8::ToLower(w->Content), now});
    auto waiting = [&] {
      keloCmd next = cmd;
      next.accumulated = words;
      return StepResult{{next, s.flags}, {}};
    };
    if (const Command* c = findCommand(words)) {
      // "toggle caps" is complete but also begins "toggle caps lock", so it waits. If the next
      // word is not lock, flushKeloAsText runs the shorter command and passes that word on.
      for (const auto& other : commands()) {
        if (&other != c && other.phrase.size() > words.size() &&
            startsPhrase(words, other.phrase)) {
          return waiting();  // a longer command may follow
        }
      }
      return c->effect(s.flags);
    }
    for (const auto& c : commands()) {
      if (startsPhrase(words, c.phrase)) return waiting();
    }
    // No command begins with these words. In "kelo kelo polish" the first kelo is typed as text
    // and the second, reprocessed, opens a new command.
    return flushKeloAsText(s, t, now);
  }
  if (std::holds_alternative<EmojiHit>(t) || std::holds_alternative<EmojiMiss>(t)) return same(s);
  return drop(s);  // punctuation and fillers while collecting
}

StepResult Machine::stepPostKeloCmd(const MachineState& s, const Token& t, double,
                                    double now) const {
  if (std::holds_alternative<EOS>(t) || std::holds_alternative<Comma>(t)) return drop(s);
  if (std::holds_alternative<Disfluency>(t)) {
    Flags n = s.flags;
    n.PrevDisfluency = true;
    return {{s.variant, n}, {DropToken{}}};
  }
  // Other tokens are stepped again from flowing, with their original time, so the rules for words,
  // marks and emoji stay in one place.
  return {{flowing{}, s.flags}, {Reprocess{t, now}}};
}

// Collects words as spoken, without lower-casing them. It does not look at the timeout, and no
// token handled here leads out of keloPolish.
StepResult Machine::stepKeloPolish(const MachineState& s, const Token& t, double, double) const {
  if (const auto* w = std::get_if<Word>(&t)) {
    keloPolish next = std::get<keloPolish>(s.variant);
    next.words.push_back(w->Content);
    return {{next, s.flags}, {}};
  }
  if (std::holds_alternative<EmojiHit>(t) || std::holds_alternative<EmojiMiss>(t)) return same(s);
  return drop(s);
}

// Settles a command that cannot go on. Collected words that already form a command run it;
// otherwise the wake word and the collected words are typed, each with the time it arrived. The
// reprocessed token comes last so that it follows them in the text.
StepResult Machine::flushKeloAsText(const MachineState& s, const std::optional<Token>& reprocess,
                                    double now) const {
  const auto& cmd = std::get<keloCmd>(s.variant);
  if (const Command* c = findCommand(cmd.accumulated)) {
    StepResult r = c->effect(s.flags);
    if (reprocess) r.actions.push_back(Reprocess{*reprocess, now});
    return r;
  }
  const Flags& e = cmd.entryFlags;
  StepResult r;
  r.actions.push_back(FlushWord{kWakeWord, e.DidInject, e.SentenceStart, cmd.entryTime, false});
  for (const auto& w : cmd.accumulated) {
    r.actions.push_back(FlushWord{w.Word, true, false, w.Timestamp, false});
  }
  if (reprocess) r.actions.push_back(Reprocess{*reprocess, now});
  // Starts from default flags and carries over only Mode and CapsLock from before the wake word.
  // DidInject is true because the wake word has just been typed.
  Flags n;
  n.Mode = e.Mode;
  n.DidInject = true;
  n.CapsLock = e.CapsLock;
  r.state = MachineState{flowing{}, n};
  return r;
}

std::vector<Action> Machine::end(const MachineState& s, double) const {
  std::vector<Action> actions;
  MachineState decided = s;
  if (std::holds_alternative<keloCmd>(s.variant)) {
    // The time 0 has no effect, since it is used only for a token to reprocess and there is none.
    StepResult r = flushKeloAsText(s, std::nullopt, 0);
    actions = std::move(r.actions);
    decided = std::move(r.state);
  }
  if (const auto* held = std::get_if<eosHeld>(&decided.variant)) {
    actions.push_back(FlushEOS{held->Char});
    return actions;
  }
  const Flags& f = decided.flags;
  // Closes an open sentence outside legal mode. A comma still held is not typed, so "cool," ends
  // as "Cool.", and after an emoji SentenceStart is set and nothing is added.
  if (f.DidInject && !f.SentenceStart && f.Mode != ModeLegal) actions.push_back(FlushPunct{"."});
  return actions;
}

}  // namespace kelo
