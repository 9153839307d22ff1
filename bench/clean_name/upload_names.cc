/*
 * Builds file names by joining words from fixed per-script tables and adding an optional number
 * and an extension. One generator, seeded per call and passed by reference, makes the choices, so
 * a name also depends on the draws made for the names before it. Adding, removing or reordering a
 * draw, or changing a table's length, changes the corpus for the same seed.
 */
#include "upload_names.h"

#include <random>
#include <string_view>

#include "normalize.h"

namespace {

using Words = std::vector<std::string_view>;

const Words asciiWords = {"Report",   "invoice", "IMG",     "scan",    "meeting notes", "Final",
                          "draft",    "v2",      "copy of", "Budget",  "holiday",       "DSC",
                          "backup",   "export",  "Q3",      "summary", "contract",      "photo",
                          "Untitled", "project", "minutes", "slides",  "README",        "data"};
// ß, Ø, ø, Ł and Æ have no canonical decomposition, unlike é or Å, so dropping combining marks
// does not turn them into ASCII.
const Words latinWords = {"Café",   "résumé",    "Crème brûlée", "Ångström",  "Straße",   "Müller",
                          "niño",   "São Paulo", "Øresund",      "Škoda",     "Łódź",     "Æble",
                          "garçon", "Dvořák",    "Jürgen",       "naïve",     "façade",   "Köln",
                          "Été",    "Zürich",    "año",          "Bénédicte", "Göteborg", "Tromsø"};
const Words greekWords = {"Ελλάδα",  "Αθήνα",   "φωτογραφίες", "έγγραφο",  "καλοκαίρι",
                          "σύσκεψη", "αναφορά", "Θεσσαλονίκη", "ἄνθρωπος", "διακοπές"};
const Words cyrillicWords = {"Отчёт",       "Москва",     "фотографии",      "документ", "Привет",
                             "Київ",        "ёлка",       "Санкт-Петербург", "договор",  "счёт",
                             "презентация", "Йошкар-Ола", "итоги",           "Беларусь"};
const Words cjkWords = {"日本語", "東京",   "会議資料", "写真",   "報告書",       "北京",
                        "がぎぐ", "データ", "上海",     "議事録", "プロジェクト", "香港"};
const Words hangulWords = {"한글", "서울", "사진", "회의록", "문서", "보고서", "여름", "부산"};
const Words emojiWords = {"🎉", "party", "😀",       "👩‍💻", "work",
                          "📷", "trip",  "🏖️", "❤️",      "🚀"};
// Names from clients that send Latin-1, or cut a UTF-8 name short.
const Words malformedWords = {
    "Caf\xE9",           "r\xE9sum\xE9", "M\xFCller", "\xC5ngstr\xF6m", "\xE6\x97",
    "photo\xF0\x9F\x98", "na\xEFve",     "\xFF\xFE",  "report",         "scan"};
const Words extensions = {".pdf", ".jpg",  ".JPG", ".docx", ".mp4",    ".mov",
                          ".txt", ".xlsx", ".png", ".zip",  ".tar.gz", ".MOV"};
// The space stands twice, so about half of the names use it and a quarter each "_" and "-".
const Words joiners = {" ", " ", "_", "-"};

const Words& wordsOf(NameKind kind) {
  switch (kind) {
    case NameKind::Ascii:
      return asciiWords;
    case NameKind::Latin:
      return latinWords;
    case NameKind::Greek:
      return greekWords;
    case NameKind::Cyrillic:
      return cyrillicWords;
    case NameKind::Cjk:
      return cjkWords;
    case NameKind::Hangul:
      return hangulWords;
    case NameKind::Emoji:
      return emojiWords;
    case NameKind::Malformed:
      return malformedWords;
  }
  return asciiWords;
}

// std::mt19937's sequence is fixed by the standard; the distributions are not, so picks are
// made by plain remainders.
class Picker {
 public:
  explicit Picker(uint32_t seed) : random_(seed) {}
  // n must not be zero, so a table given to from() needs at least one word.
  size_t below(size_t n) { return random_() % n; }
  std::string_view from(const Words& words) { return words[below(words.size())]; }

 private:
  std::mt19937 random_;
};

std::string makeName(NameKind kind, Picker& pick) {
  std::string name;
  // Drawn once per name, so the words and a trailing year share it, as in "scan_draft_2019.pdf".
  const std::string joiner(pick.from(joiners));
  for (size_t n = 1 + pick.below(3); n > 0; --n) {
    if (!name.empty()) name += joiner;
    // Other-script names still mix in some ASCII words.
    name += pick.below(4) == 0 ? pick.from(asciiWords) : pick.from(wordsOf(kind));
  }
  // About a quarter of the names get a year from 2015 to 2024, a quarter a number from (1) to (9),
  // and the rest neither.
  switch (pick.below(4)) {
    case 0:
      name += joiner + std::to_string(2015 + pick.below(10));
      break;
    case 1:
      name += " (" + std::to_string(1 + pick.below(9)) + ")";
      break;
    default:
      break;
  }
  name += pick.from(extensions);
  // The kind is tested first, so only Latin names spend this extra draw.
  if (kind == NameKind::Latin && pick.below(3) == 0) name = decomposeNfd(name);
  return name;
}

}  // namespace

const char* nameKindLabel(NameKind kind) {
  switch (kind) {
    case NameKind::Ascii:
      return "ascii";
    case NameKind::Latin:
      return "latin";
    case NameKind::Greek:
      return "greek";
    case NameKind::Cyrillic:
      return "cyrillic";
    case NameKind::Cjk:
      return "cjk";
    case NameKind::Hangul:
      return "hangul";
    case NameKind::Emoji:
      return "emoji";
    case NameKind::Malformed:
      return "malformed";
  }
  return "?";
}

// A shorter corpus is the beginning of a longer one with the same kind and seed, since count does
// not enter the draws.
std::vector<std::string> uploadNames(NameKind kind, size_t count, uint32_t seed) {
  Picker pick(seed);
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) names.push_back(makeName(kind, pick));
  return names;
}

std::vector<std::string> mixedUploadNames(size_t count, uint32_t seed) {
  // Shares in percent, in the order of allNameKinds.
  constexpr unsigned shares[] = {40, 22, 6, 10, 9, 6, 4, 3};
  Picker pick(seed);
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The shares add up to 100 and roll is at most 99, so the loop stops within the table. A roll
    // of 65 loses 40, then 22, and the remaining 3 is below 6: k is 2, Greek.
    size_t roll = pick.below(100), k = 0;
    while (roll >= shares[k]) roll -= shares[k++];
    names.push_back(makeName(allNameKinds[k], pick));
  }
  return names;
}
