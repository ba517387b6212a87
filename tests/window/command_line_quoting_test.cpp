/*
 * Checks QuoteArgumentText from both sides: the exact text it gives, and what a program reads back
 * from it. ParseOneArgument plays the receiving program, so a quoting mistake shows up as a
 * changed argument or as a switch that begins in the wrong place.
 */
#include "window/command_line_quoting.h"

#include <gtest/gtest.h>

#include "tests/fake/fake_world.h"

namespace {

// Splits one argument the way the Windows argument parser reads it.
std::string ParseOneArgument(const std::string& text, size_t* end) {
  std::string argument;
  bool quoted = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t backslashes = 0;
    while (at < text.size() && text[at] == '\\') ++backslashes, ++at;
    // Backslashes are special only before a quote: each pair gives one, and an odd one left over
    // makes the quote literal. Three and a quote read as one backslash and a quote.
    if (at < text.size() && text[at] == '"') {
      argument.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        argument.push_back('"');
        ++at;
        continue;
      }
      // Inside quotes a doubled quote is one literal quote, and the quoted part goes on.
      if (quoted && at + 1 < text.size() && text[at + 1] == '"') {
        argument.push_back('"');
        at += 2;
        continue;
      }
      quoted = !quoted;
      ++at;
      continue;
    }
    argument.append(backslashes, '\\');
    if (at >= text.size()) break;
    // The blank is not consumed, so the rest of the line starts with it.
    if (!quoted && (text[at] == ' ' || text[at] == '\t')) break;
    argument.push_back(text[at++]);
  }
  *end = at;
  return argument;
}

// Backslashes at the end need no doubling here, since no closing quote follows them.
TEST(QuoteArgumentText, OrdinaryTextGoesInUnchanged) {
  for (const char* text : {"http://127.0.0.1:8080/?token=a%20b&x=1",
                           "https://[::1]:9/path\\with\\backslashes\\",
                           "http://h/ü测试"}) {
    EXPECT_EQ(fake::Utf8(QuoteArgumentText(fake::Wide(text))), text);
  }
}

TEST(QuoteArgumentText, AnythingElseReachesTheProgramWhole) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"http://h/ --renderer-cmd-prefix=calc", "\"http://h/ --renderer-cmd-prefix=calc\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"dir\\ ", "\"dir\\ \""},
      {"trailing \\\\", "\"trailing \\\\\\\\\""},
      {"x  ", "\"x  \""},
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = fake::Utf8(QuoteArgumentText(fake::Wide(c.text)));
    EXPECT_EQ(quoted, c.quoted) << c.text;
    // As the value of a switch, followed by the next switch.
    const std::string line = "--app=" + quoted + " --user-data-dir=x";
    size_t end = 0;
    EXPECT_EQ(ParseOneArgument(line, &end), std::string("--app=") + c.text);
    EXPECT_EQ(line.substr(end), " --user-data-dir=x") << c.text;
  }
}

}  // namespace
