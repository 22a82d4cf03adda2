// The engine's built-in tables, compiled from src/kelo/data/*.json by
// scripts/gen_engine_tables.py into builtin_tables.cpp.
#pragma once

#include "kelo/phrase_table.h"

namespace kelo {

// Lower-cased phrase -> emoji, and the most words in any phrase.
PhraseTable CompiledEmojiPhrases();
int CompiledEmojiMaxPhraseWords();
// Phrase -> substitution, flags as in kelo/legal.h.
PhraseTable CompiledLegalPhrases();

}  // namespace kelo
