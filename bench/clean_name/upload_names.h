// A deterministic corpus of upload file names for the cleanName benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class NameKind { Ascii, Latin, Greek, Cyrillic, Cjk, Hangul, Emoji, Malformed };

inline constexpr NameKind allNameKinds[] = {
    NameKind::Ascii, NameKind::Latin,  NameKind::Greek, NameKind::Cyrillic,
    NameKind::Cjk,   NameKind::Hangul, NameKind::Emoji, NameKind::Malformed};

const char* nameKindLabel(NameKind kind);

// count names of one kind, the same for the same seed on every platform. Names look like what
// people upload: a few words joined by spaces, "_" or "-", maybe a number or "(2)", then an
// extension. Accented Latin comes precomposed and, for a third of the names, decomposed (as
// macOS sends it); Malformed names carry Latin-1 bytes or cut UTF-8 sequences.
std::vector<std::string> uploadNames(NameKind kind, size_t count, uint32_t seed);

// count names mixed in the shares of a typical upload folder: mostly ASCII and accented Latin,
// then Cyrillic, CJK, Greek, Hangul, emoji and a few malformed names.
std::vector<std::string> mixedUploadNames(size_t count, uint32_t seed);
