// cleanName on arbitrary bytes: it must not crash, and what it returns must be a clean name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clean_name.h"

namespace {

bool isAllowed(char c) {
  return allowedChars.find(c) != std::string_view::npos;
}

void require(bool holds, const char* what, std::string_view name) {
  if (holds) return;
  std::fprintf(stderr, "clean_name_fuzz: %s, for the %zu bytes:", what, name.size());
  for (unsigned char c : name) std::fprintf(stderr, " %02X", c);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = cleanName(name);

  bool onlyAllowed = true;
  for (char c : cleaned) onlyAllowed = onlyAllowed && isAllowed(c);
  require(onlyAllowed, "output holds a character outside the allowed set", name);
  require(cleanName(cleaned) == cleaned, "cleaning a cleaned name changes it", name);

  bool inputAllowed = true;
  for (char c : name) inputAllowed = inputAllowed && isAllowed(c);
  require(!inputAllowed || cleaned == name, "a name of allowed characters was changed", name);
  // Every character, valid or not, is at least one byte and yields at most one.
  require(cleaned.size() <= name.size(), "output is longer than the input", name);
  return 0;
}
