#include "kelo/run.h"

#include <type_traits>

#include "base/format.h"
#include "base/utf8.h"

namespace kelo {

namespace {

// The whole word is compared, so "Emoji" triggers and "emojis" does not.
bool isEmojiWord(const Token& t) {
  const auto* w = std::get_if<Word>(&t);
  return w && base::utf8::ToLower(w->Content) == "emoji";
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

constexpr std::u32string_view kOpening = U"([{“‘«‹„‚¿¡";
constexpr std::u32string_view kClosing = U")]}”’»›";
constexpr std::u32string_view kSentenceEnd = U".!?‽。！？";

bool in(std::u32string_view set, char32_t r) { return set.find(r) != std::u32string_view::npos; }

// A straight quote opens when nothing, a space or an opening bracket stands
// before it.
bool opens(const std::u32string& s, size_t i) {
  if (in(kOpening, s[i])) return true;
  if (s[i] != U'"' && s[i] != U'\'') return false;
  return i == 0 || isSpace(s[i - 1]) || in(kOpening, s[i - 1]);
}

}  // namespace

Continuation ContinueAfter(std::string_view before) {
  const std::u32string s = base::utf8::ToRunes(before);
  if (s.empty()) return {};
  Continuation c;
  c.LeadingSpace = !isSpace(s.back()) && !opens(s, s.size() - 1);
  // Past spaces, quotes and brackets to what ends the text; nothing but
  // those in view reads as the start of the field.
  size_t i = s.size();
  while (i > 0 && (isSpace(s[i - 1]) || in(kOpening, s[i - 1]) || in(kClosing, s[i - 1]) ||
                   s[i - 1] == U'"' || s[i - 1] == U'\'')) {
    --i;
  }
  c.Capitalise = i == 0 || in(kSentenceEnd, s[i - 1]);
  return c;
}

Token convert(const transcript::RawToken& raw) {
  if (raw.IsDisfluency) return Disfluency{};
  if (!raw.IsPunct) return Word{raw.Text};
  if (raw.IsEOS) return EOS{raw.Text};
  if (raw.Text == ",") return Comma{};
  return Punct{raw.Text};
}

std::string capitalise(std::string_view word) {
  if (word.empty()) return std::string(word);
  auto [r, n] = base::utf8::Decode(word);
  // Encoding the error rune would replace a bad byte with U+FFFD, so the word is returned as it
  // came. Otherwise n is the letter's size in bytes: 2 for "élan", leaving "lan" to append.
  if (r == base::utf8::kRuneError) return std::string(word);
  std::string out = base::utf8::Encode(base::utf8::ToUpper(r));
  out.append(word.substr(n));
  return out;
}

std::string legalOrCapitalise(std::string_view word, bool capitalize, Mode mode) {
  if (capitalize) return capitalise(word);
  if (mode != ModeLegal) return std::string(word);
  if (word == "I") return "I";
  return base::utf8::ToLower(word);
}

base::Result<Engine> Engine::create(Injector& injector, const RunOptions& options) {
  std::shared_ptr<const EmojiIndex> index;
  if (options.EmojiData.empty()) {
    index = BuiltinEmojiIndex();
  } else {
    auto r = BuildEmojiIndex(options.EmojiData);
    // Failing here means no Engine exists yet and the injector has not been called.
    if (!r) return base::Fail(r.error());
    index = *r;
  }
  return Engine(injector, options, EmojiSubsystem(std::move(index), options.EmojiWindow),
                LegalSubsystem(BuiltinLegalIndex(), options.LegalWindow));
}

Engine::Engine(Injector& injector, const RunOptions& options, EmojiSubsystem emoji,
               LegalSubsystem legal)
    : injector_(&injector), options_(options), emoji_(std::move(emoji)), legal_(std::move(legal)) {
  options_.EmojiData.clear();
  state_.variant = flowing{};
  state_.flags.Mode = options.InitialMode;
  state_.flags.SentenceStart = options.Capitalise;
  leadingSpace_ = options.LeadingSpace;
}

void Engine::type(std::string_view text) {
  leadingSpace_ = false;
  injector_->TypeText(text);
}

void Engine::log(const std::string& line) const {
  if (options_.Logf) options_.Logf(line);
}

void Engine::feed(const transcript::RawToken& raw) {
  Token t = convert(raw);
  const double now = raw.StartTime;
  // The trigger applies in every state; in legal mode "emoji" is just a word.
  if (state_.flags.Mode == ModeNormal && isEmojiWord(t)) {
    if (auto hit = emoji_.lookup(now)) {
      // LastWasEmoji has to be read before the step, which replaces the flags.
      bool space = emoji_.prependSpace(state_.flags.LastWasEmoji, hit->matchedWordCount);
      t = EmojiHit{hit->emoji, hit->deleteCount, hit->matchedWordCount, space};
    } else {
      t = EmojiMiss{};
    }
  }
  processToken(t, now);
}

void Engine::processToken(const Token& token, double now) {
  const bool wasCmd = std::holds_alternative<keloCmd>(state_.variant);
  StepResult r = machine_.step(state_, token, options_.CommandTimeout, now);
  // The new state goes in before the actions run. executeFlushWord changes flags in state_ and
  // Reprocess steps from it, so assigning afterwards would undo their work.
  state_ = std::move(r.state);
  if (options_.Logf) {
    const auto* cmd = std::get_if<keloCmd>(&state_.variant);
    if (!wasCmd && cmd) {
      log("kelo: wake word detected");
    } else if (wasCmd && cmd && std::holds_alternative<Word>(token)) {
      std::vector<std::string> words;
      for (const auto& w : cmd->accumulated) words.push_back(w.Word);
      log("kelo: accumulating " + base::Quote(base::utf8::ToLower(std::get<Word>(token).Content)) +
          " → [" + join(words) + "]");
    }
  }
  for (const auto& a : r.actions) execute(a);
}

void Engine::execute(const Action& action) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, FlushWord>) {
          executeFlushWord(a);
        } else if constexpr (std::is_same_v<A, FlushPunct> || std::is_same_v<A, FlushEOS>) {
          type(a.Content);
          emoji_.addPunct(static_cast<int>(base::utf8::RuneCount(a.Content)));
        } else if constexpr (std::is_same_v<A, Backspace>) {
          leadingSpace_ = false;
          injector_->Backspace(a.Count);
        } else if constexpr (std::is_same_v<A, InjectEmoji>) {
          type(a.PrependSpace ? " " + a.EmojiChar : a.EmojiChar);
          emoji_.emojiTyped(a.MatchedWordCount);
        } else if constexpr (std::is_same_v<A, SwitchMode>) {
          log("kelo: mode → " + std::to_string(static_cast<int>(a.To)));
          if (options_.OnModeChange) options_.OnModeChange(a.To);
        } else if constexpr (std::is_same_v<A, BeginPolish>) {
          log("kelo: polish command registered");
        } else if constexpr (std::is_same_v<A, Reprocess>) {
          processToken(a.Token, a.Now);
        }
        // DropToken: nothing.
      },
      action);
}

void Engine::executeFlushWord(const FlushWord& w) {
  const std::string lowered = base::utf8::ToLower(w.Content);
  if (lowered == kWakeWord) log("kelo: command failed or timed out, flushing as text");
  Flags& f = state_.flags;
  const bool space = (w.PrependSpace || leadingSpace_) && !f.NoSpaceNext;
  f.NoSpaceNext = false;
  const std::string text = f.CapsLock ? base::utf8::ToUpper(w.Content)
                                      : legalOrCapitalise(w.Content, w.Capitalize, f.Mode);
  type(space ? " " + text : text);
  const int typed = static_cast<int>(base::utf8::RuneCount(w.Content)) + (space ? 1 : 0);
  emoji_.recordFlush(lowered, space, w.PrevWasEmoji, w.Timestamp);
  if (f.Mode != ModeLegal) return;
  if (auto m = legal_.recordWordFlush(lowered, typed, w.Timestamp)) {
    injector_->Backspace(m->deleteCount);
    const bool lead = m->firstHadLeadingSpace && !m->match.SuppressSpaceBefore;
    type(lead ? " " + m->match.Substitution : m->match.Substitution);
    if (m->match.EndsSentence) f.SentenceStart = true;
    if (m->match.SuppressSpaceAfter) f.NoSpaceNext = true;
  }
}

RunResult Engine::finish() {
  // end returns actions without a new state, so a keloPolish state can still be read below for its
  // words.
  for (const auto& a : machine_.end(state_, options_.CommandTimeout)) execute(a);
  legal_.clear();
  RunResult r;
  if (const auto* p = std::get_if<keloPolish>(&state_.variant)) {
    r.polishRequested = true;
    r.polishInstruction = join(p->words);
  }
  r.finalMode = state_.flags.Mode;
  return r;
}

base::Result<RunResult> Run(base::Channel<transcript::RawToken>& tokens, Injector& injector,
                            const RunOptions& options) {
  auto engine = Engine::create(injector, options);
  // Returning before the first Receive leaves the tokens in the channel.
  if (!engine) return base::Fail(engine.error());
  while (auto raw = tokens.Receive()) engine->feed(*raw);
  return engine->finish();
}

}  // namespace kelo
