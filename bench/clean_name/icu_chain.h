// The file-name cleaning chain built on ICU, for comparison only: NFD, dropping characters of
// category Mn, NFC, then one "_" for each character outside the allowed set. ICU carries its
// own Unicode version, so a few names may come out differently from cleanName.
#pragma once

#include <string>
#include <string_view>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

class IcuChain {
 public:
  // Fails (throws std::runtime_error) when ICU cannot give its normalizers.
  IcuChain();

  // Reuses its buffers from call to call, so ICU is not charged for allocating them.
  std::string clean(std::string_view name);

 private:
  const icu::Normalizer2* nfd_;
  const icu::Normalizer2* nfc_;
  icu::UnicodeString decoded_, decomposed_, filtered_, composed_;
};
