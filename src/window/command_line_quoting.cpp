#include "window/command_line_quoting.h"

namespace {

bool NeedsQuotes(const WideString& text) {
  for (WCHAR c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r' ||
        c == '"') {
      return true;
    }
  }
  return false;
}

}  // namespace

WideString QuoteArgumentText(const WideString& text) {
  if (!NeedsQuotes(text)) return text;
  WideString quoted(1, '"');
  size_t backslashes = 0;
  for (WCHAR c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands doubled.
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows, so trailing backslashes double too.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}
