#include "launcher/ui_address.h"

namespace {

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) {
    if (at >= text.size()) return false;
    char c = text[at];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[at]) return false;
  }
  return true;
}

}  // namespace

bool IsOpenableAddress(const std::string& address) {
  if (!StartsWithIgnoringCase(address, "http://") &&
      !StartsWithIgnoringCase(address, "https://")) {
    return false;
  }
  for (char c : address) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}
