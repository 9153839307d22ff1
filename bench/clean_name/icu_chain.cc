#include "icu_chain.h"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "clean_name.h"

IcuChain::IcuChain() {
  UErrorCode status = U_ZERO_ERROR;
  nfd_ = icu::Normalizer2::getNFDInstance(status);
  nfc_ = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}

std::string IcuChain::clean(std::string_view name) {
  // ICU's decoder skips a whole ill-formed subsequence at once; restarting after its first
  // byte gives one U+FFFD per byte, as the cleaner's rule asks. U+FFFD is a starter without
  // decomposition, just as a malformed byte passing through the decomposition.
  decoded_.remove();
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      c = 0xFFFD;
      i = start + 1;
    }
    decoded_.append(c);
  }

  UErrorCode status = U_ZERO_ERROR;
  nfd_->normalize(decoded_, decomposed_, status);
  filtered_.remove();
  for (int32_t i = 0; i < decomposed_.length();) {
    UChar32 c = decomposed_.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) filtered_.append(c);
  }
  nfc_->normalize(filtered_, composed_, status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));

  std::string out;
  out.reserve(name.size());
  for (int32_t i = 0; i < composed_.length();) {
    UChar32 c = composed_.char32At(i);
    i += U16_LENGTH(c);
    bool allowed = c < 0x80 && allowedChars.find(static_cast<char>(c)) != std::string_view::npos;
    out.push_back(allowed ? static_cast<char>(c) : '_');
  }
  return out;
}
