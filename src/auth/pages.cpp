/*
 * Builds the two HTML pages of the browser sign-in, one for success and one for failure, as
 * complete strings. Each page is the shared head with its title and class filled in, then a few
 * body lines, then the shared tail. Placeholders are filled by plain text replacement, which
 * escapes nothing, so a value that may hold arbitrary text has to pass through HTMLEscape before
 * it is added. Headlines are the exception, because they carry their own markup.
 */
#include <string>
#include <string_view>

#include "auth/login.h"

namespace auth {
namespace {

// Shared by both pages. The fonts come from a web-font service when there is
// a network, and fall back to the desktop's own faces when there is none.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}}</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Fraunces:ital,opsz,wght@0,9..144,500;1,9..144,500&family=Inter:wght@400;500&display=swap">
<style>
  :root { --paper: #ECDFD3; --ink: #1F1714; --teal: #16928C; --clay: #B96849; }
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center; padding: 24px;
    background-color: var(--paper);
    background-image: url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='160' height='160'%3E%3Cfilter id='n'%3E%3CfeTurbulence type='fractalNoise' baseFrequency='0.9' numOctaves='3' stitchTiles='stitch'/%3E%3C/filter%3E%3Crect width='100%25' height='100%25' filter='url(%23n)' opacity='0.06'/%3E%3C/svg%3E");
    color: var(--ink);
    font-family: "Inter", system-ui, -apple-system, "Segoe UI", "Cantarell", "Noto Sans", "DejaVu Sans", "Helvetica Neue", Arial, sans-serif;
  }
  .card {
    max-width: 520px; width: 100%; padding: 40px 44px;
    background: rgba(255, 255, 255, 0.35); border: 1px solid rgba(31, 23, 20, 0.12);
    border-radius: 18px; box-shadow: 0 18px 40px rgba(31, 23, 20, 0.08);
  }
  .brand { display: flex; align-items: center; gap: 10px; margin-bottom: 28px; }
  .brand svg { width: 28px; height: 28px; fill: var(--ink); }
  .brand span { font-size: 20px; font-weight: 500; letter-spacing: 0.02em; }
  h1 {
    margin: 0 0 16px; font-size: 44px; line-height: 1.1; font-weight: 500;
    font-family: "Fraunces", "Iowan Old Style", "Palatino Linotype", "Noto Serif", "DejaVu Serif", Georgia, serif;
  }
  .ital { font-style: italic; }
  .ok .ital { color: var(--teal); }
  .err .ital { color: var(--clay); }
  p { margin: 0; font-size: 15px; line-height: 1.55; }
  .muted { color: rgba(31, 23, 20, 0.62); font-size: 14px; }
  .detail { font-style: italic; color: var(--clay); margin-bottom: 12px; word-break: break-word; }
  kbd {
    display: inline-block; padding: 1px 8px; font: inherit; font-size: 13px;
    border: 1px solid rgba(31, 23, 20, 0.25); border-bottom-width: 2px; border-radius: 6px;
    background: rgba(255, 255, 255, 0.6);
  }
</style>
</head>
<body>
<main class="card {{CLASS}}">
  <div class="brand">
    <svg viewBox="0 0 32 32" aria-hidden="true"><path d="M16 2c5.5 0 10 4.2 10 9.6 0 3.3-1.7 6-4 7.8V26a4 4 0 0 1-4 4h-4a4 4 0 0 1-4-4v-6.6c-2.3-1.8-4-4.5-4-7.8C6 6.2 10.5 2 16 2zm-4 24a2 2 0 0 0 2 2h4a2 2 0 0 0 2-2v-2h-8v2z"/></svg>
    <span>kelo</span>
  </div>
)";

// Closes the main element that kHead leaves open, so body content has to be appended between the
// two.
constexpr std::string_view kTail = R"(</main>
</body>
</html>
)";

// Fills one placeholder: only the first match is replaced, and the inserted text is not searched
// again. A missing placeholder leaves the string as it was; the npos check matters because replace
// throws on a position past the end.
std::string replaceFirst(std::string s, std::string_view what, std::string_view with) {
  if (auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// The title goes in before the class, and both go in unescaped, so they must be plain literals. A
// title containing "{{CLASS}}" would take the class in place of the main element. The class "ok"
// or "err" selects the teal or clay colour of the italic words.
std::string head(std::string_view title, std::string_view cls) {
  return replaceFirst(replaceFirst(std::string(kHead), "{{TITLE}}", title), "{{CLASS}}", cls);
}

}  // namespace

// These are HTML fragments, inserted without escaping, so a literal & or < in a new headline must
// be written as an entity. The array size is part of the type: adding a line means raising it, and
// listing fewer would leave null pointers at the end.
const std::array<const char*, 4> kSuccessHeadlines = {
    "Just say the <span class=\"ital\">word.</span>",
    "<span class=\"ital\">Ready</span> when you are.",
    "All <span class=\"ital\">ears.</span>",
    "Tail's <span class=\"ital\">wagging.</span>",
};

// Works in a single pass, so the & of an entity it has just written is not escaped again: "a<b"
// becomes "a&lt;b", while an incoming "&lt;" becomes "&amp;lt;" and shows as typed. Both quote
// characters are covered, so the result also fits inside a quoted attribute. Other bytes are
// copied unchanged, which keeps UTF-8 sequences whole.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string renderSuccessPage(std::string_view headline, std::string_view keyName) {
  std::string page = head("Signed in — Kelo", "ok");
  page += "  <h1>{{HEADLINE}}</h1>\n";
  page += "  <p class=\"muted\">Hold <kbd>" + HTMLEscape(keyName) +
          "</kbd> in your favorite text editor to start dictating — safe to close this tab.</p>\n";
  page += kTail;
  // The headline is inserted last, yet its placeholder stands ahead of the key name, so a key name
  // that itself contains "{{HEADLINE}}" is not the first match. HTMLEscape leaves braces alone,
  // which makes this order matter.
  return replaceFirst(page, "{{HEADLINE}}", headline);
}

// Both arguments are escaped, since either may contain markup characters. An empty description
// still leaves the code followed by a colon.
std::string renderErrorPage(std::string_view code, std::string_view description) {
  std::string page = head("Sign-in error — Kelo", "err");
  page += "  <h1>Kelo lost the <span class=\"ital\">scent.</span></h1>\n";
  page += "  <p class=\"detail\">" + HTMLEscape(code) + ": " + HTMLEscape(description) + "</p>\n";
  page += "  <p>Close this tab and try again from Kelo.</p>\n";
  page += kTail;
  return page;
}

}  // namespace auth
