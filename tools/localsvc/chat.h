// Chat completions at /v1/chat/completions: a deterministic rewrite of the
// user's text, whole or streamed as server-sent events, or scripted replies
// (delays, error statuses, broken streams) for tests.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localsvc/server.h"

namespace localsvc {

// One scripted reply; requests take them in order, and once they are used
// up the service rewrites again.
struct ChatReply {
  int delayMs = 0;                     // before answering
  int status = 0;                      // non-zero: answer with this status and an error body
  std::string message;                 // the error's message (with status)
  std::optional<std::string> body;     // this body as it stands, content type JSON
  std::optional<std::string> content;  // this answer instead of the rewrite
  std::optional<std::vector<std::string>> pieces;  // streamed: exactly these pieces
  int pieceDelayMs = 0;                            // streamed: between pieces
  int breakAfter = -1;     // streamed: cut the connection after this many pieces
  bool noContent = false;  // streamed: only the role and finish chunks
};

struct ChatScript {
  std::string record;  // file that receives one JSON line per request; may be empty
  std::vector<ChatReply> replies;
};

base::Result<ChatScript> ParseChatScript(const std::string& json);
base::Result<ChatScript> LoadChatScript(const std::string& path);

struct ChatRequest {
  std::string model;
  bool stream = false;
  std::string user;  // the last user message's content
};

struct ChatLimits {
  size_t maxDepth = 32;
  size_t maxMessages = 64;
};

// A request body checked before anything acts on it; the error is the
// message for a 400 answer.
base::Result<ChatRequest> ParseChatRequest(std::string_view body, const ChatLimits& limits = {});

// The dictated text of a user message ("Instruction: ...\n\n---\n\nTEXT"),
// or the whole message when it has no such shape.
std::string_view DictatedText(std::string_view userMessage);

// The deterministic rewrite: fixed homophone phrases, then sentence case.
std::string Rewrite(std::string_view text);

// The rewrite cut into the pieces a stream sends: each word with the
// white space after it.
std::vector<std::string> StreamPieces(std::string_view answer);

struct ChatOptions {
  std::string key;  // empty: any bearer key is accepted
  std::optional<ChatScript> script;
  // Ends scripted delays when the service stops.
  base::Context stop = base::Context::Background();
};

// The handler to register at "/v1/chat/completions".
HttpHandler ChatHandler(ChatOptions opts);

// An error answer in the OpenAI shape, for requests refused before the
// handler sees them.
Response ChatError(int status, std::string_view message);

}  // namespace localsvc
