#include "backend/backend_launch.h"

namespace {

constexpr WCHAR kReplacement = 0xFFFD;

void AppendCodePoint(char32_t code_point, WideString* text) {
  if (code_point < 0x10000) {
    text->push_back(static_cast<WCHAR>(code_point));
    return;
  }
  code_point -= 0x10000;
  text->push_back(static_cast<WCHAR>(0xD800 + (code_point >> 10)));
  text->push_back(static_cast<WCHAR>(0xDC00 + (code_point & 0x3FF)));
}

// Reads the sequence at `at`. A valid one gives its code point; an invalid
// or truncated one gives false and, in `length`, its maximal subpart (the
// bytes that could still have begun a valid sequence), which becomes one
// U+FFFD. Ranges of the second byte exclude overlong forms, surrogates and
// values past U+10FFFF.
bool DecodeAt(const std::string& bytes, size_t at, size_t* length,
              char32_t* code_point) {
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  size_t count = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *length = 1;
    return false;
  }
  char32_t value = lead & (0x7F >> count);
  for (size_t i = 1; i < count; ++i) {
    if (at + i >= bytes.size()) {
      *length = i;
      return false;
    }
    const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
    if (next < low || next > high) {
      *length = i;
      return false;
    }
    low = 0x80, high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  *length = count;
  *code_point = value;
  return true;
}

}  // namespace

WideString WidenBytes(const std::string& bytes) {
  WideString text;
  text.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      text.push_back(static_cast<WCHAR>(byte));
      ++at;
      continue;
    }
    size_t length = 0;
    char32_t code_point = 0;
    if (DecodeAt(bytes, at, &length, &code_point)) {
      AppendCodePoint(code_point, &text);
    } else {
      text.push_back(kReplacement);
    }
    at += length;
  }
  return text;
}
