/*
 * Turns texts in the process locale's character set into UTF-8. charsetForLocale picks an ICU
 * converter name from CHARCONVTABLE for the LC_CTYPE locale. localeTextToUtf8 decodes a text
 * through that converter into UTF-16 and encodes it again as UTF-8. sectionToUtf8 applies this in
 * place to the texts of an install-cache tree. Each conversion opens a fresh converter with stop
 * callbacks and closes it on return, so no converter state is shared between calls, and each call
 * reads the locale again.
 */
#include "setuplib/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "setuplib/cache_section.h"
#include "setuplib/install_cache.h"

// Keep the exact bytes: the separators are two tabs, one tab (iso_8859_1,
// ja_JP.EUC, ko.UTF-8, zh.UTF-8) or three blanks (ja_JP.PCK).
const char* const CHARCONVTABLE =
    "! This table maps the host's locale names to LIBNLS charsets\n"
    "!\n"
    "C:\t\tISO_8859-1:1987\n"
    "de:\t\tISO_8859-1:1987\n"
    "en_US:\t\tISO_8859-1:1987\n"
    "es:\t\tISO_8859-1:1987\n"
    "fr:\t\tISO_8859-1:1987\n"
    "iso_8859_1:\tISO_8859-1:1987\n"
    "it:\t\tISO_8859-1:1987\n"
    "ja:\t\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"
    "ja_JP.EUC:\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"
    "ja_JP.PCK:   Shift_JIS\n"
    "japanese:\t\tExtended_UNIX_Code_Packed_Format_for_Japanese\n"
    "ko:\t\tEUC-KR\n"
    "ko.UTF-8:\tUTF-8\n"
    "sv:\t\tISO_8859-1:1987\n"
    "zh:\t\tGB2312\n"
    "zh.UTF-8:\tUTF-8\n"
    "zh_TW:\t\tcns11643_1\n";

namespace {

// Deleter for ConverterPtr, so ucnv_close runs on every return path of the converting functions,
// including early failures after the converter was opened.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Invalid or unmappable sequences stop the conversion instead of turning into
// substitution characters, so such a text is left as it was rather than
// silently losing characters.
ConverterPtr openStrictConverter(const char* name) {
  // ucnv_open would take a null name as the default converter; refusing it here makes a null name
  // fail like an unknown one.
  if (name == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(name, &status));
  if (U_FAILURE(status) || !converter) return nullptr;
  // One status runs through both calls: ICU functions do nothing when handed a failing status, so
  // the single check afterwards covers both.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      &status);
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes are read as unsigned so that values 128 to 255 count whether or not char is signed; a pure
// ASCII or empty text gives false.
bool hasHighByte(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) >= 128) return true;
  }
  return false;
}

// The table's answer for exactly this name, or nothing.
std::optional<std::string> lookUpCharset(std::string_view localeName) {
  std::string_view table(CHARCONVTABLE);
  while (!table.empty()) {
    // Splits off one line. The last line needs no trailing newline: npos there empties the rest,
    // so the loop ends after it.
    std::size_t lineEnd = table.find('\n');
    std::string_view line = table.substr(0, lineEnd);
    table = lineEnd == std::string_view::npos ? std::string_view() : table.substr(lineEnd + 1);
    // Empty lines and '!' comment lines are skipped, so a locale name such as "!" can never match
    // a comment.
    if (line.empty() || line[0] == '!') continue;
    std::size_t colon = line.find(':');
    // A line without a colon ends the scan, so no entry after it is consulted.
    if (colon == std::string_view::npos) break;
    std::string localeText(line.substr(0, colon));
    std::string wanted(localeName);
    // The whole text before the colon must match, so a lookup of "ko:" never equals the "ko" line.
    if (!namesEqual(localeText.c_str(), wanted.c_str())) continue;
    std::size_t pos = colon + 1;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // The converter name is the rest of the line after the blanks or tabs, e.g. "ja_JP.PCK:
    // Shift_JIS" yields "Shift_JIS". A matching line whose value does not start with an ASCII
    // letter ends the search with nothing.
    if (pos < line.size() && isAsciiLetter(line[pos])) return std::string(line.substr(pos));
    break;
  }
  return std::nullopt;
}

void convertInPlace(std::string& text, bool always) {
  // For a non-null text localeTextToUtf8 always returns a value, which is an unchanged copy when
  // no conversion took place, so the text is only ever replaced by an equal or converted string.
  if (auto converted = localeTextToUtf8(text.c_str(), always)) text = std::move(*converted);
}

}  // namespace

std::string charsetForLocale(const char* localeName) {
  // A null name is looked up as "C".
  std::string_view name = localeName != nullptr ? localeName : "C";
  if (auto found = lookUpCharset(name)) return *found;
  // Example: "ko_KR.UTF-8" is not in the table, so the part before the first '_' is tried, and
  // "ko" gives EUC-KR. "en_US.UTF-8" falls to "en", which is missing too; with no '_' left, it
  // returns DEFAULT_CHARSET. The prefix never holds '_', so the recursion goes at most one level
  // deep.
  std::size_t underscore = name.find('_');
  if (underscore != std::string_view::npos) {
    std::string prefix(name.substr(0, underscore));
    return charsetForLocale(prefix.c_str());
  }
  return DEFAULT_CHARSET;
}

std::string currentCtypeLocaleName() {
  // With an empty name, setlocale sets LC_CTYPE from the environment and returns the resulting
  // name, or null when that locale is not installed. The process locale changes as a side effect.
  const char* name = std::setlocale(LC_CTYPE, "");
  if (name != nullptr && name[0] != '\0') return name;
  // Same precedence as setlocale itself: LC_ALL, then LC_CTYPE, then LANG.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

std::optional<std::string> localeTextToUtf8(const char* text, bool always) {
  if (text == nullptr) return std::nullopt;
  // The empty text is answered directly, because the converters report an empty result as failure.
  if (text[0] == '\0') return std::string();
  std::string converterName = charsetForLocale(currentCtypeLocaleName().c_str());
  // Without `always`, a pure ASCII text skips the converters. Example: under "C", Latin-1
  // "caf\xE9" goes through ISO_8859-1:1987 and comes out as "caf\xC3\xA9".
  if (always || hasHighByte(text)) {
    if (auto wide = convertToUtf16(text, converterName.c_str())) {
      if (auto utf8 = convertFromUtf16(wide->c_str(), "utf-8")) return utf8;
    }
  }
  // Reached when no conversion was needed or when either step failed (unknown converter, invalid
  // or unmappable sequence); the text comes back as given.
  return std::string(text);
}

std::optional<std::u16string> convertToUtf16(const char* source, const char* converterName) {
  if (source == nullptr) return std::nullopt;
  std::size_t length = std::strlen(source);
  // ICU takes int32_t lengths, so longer texts are refused before the cast below.
  if (length >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  ConverterPtr converter = openStrictConverter(converterName);
  if (!converter) return std::nullopt;
  auto sourceLength = static_cast<int32_t>(length);
  UErrorCode status = U_ZERO_ERROR;
  // Preflight: with no buffer, ICU reports the needed length together with
  // U_BUFFER_OVERFLOW_ERROR. Any other status ends here with nothing, including a stop-callback
  // error on an invalid sequence. So does a needed length of 0.
  int32_t needed = ucnv_toUChars(converter.get(), nullptr, 0, source, sourceLength, &status);
  // needed equal to INT32_MAX is refused so that needed + 1 below cannot overflow.
  if (status != U_BUFFER_OVERFLOW_ERROR || needed <= 0 ||
      needed == std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  // One extra unit gives ICU room for its terminating NUL; the terminator is not copied into the
  // result.
  std::vector<UChar> buffer(static_cast<std::size_t>(needed) + 1);
  status = U_ZERO_ERROR;
  int32_t got =
      ucnv_toUChars(converter.get(), buffer.data(), needed + 1, source, sourceLength, &status);
  // A count differing from the preflight is treated as failure.
  if (U_FAILURE(status) || got != needed) return std::nullopt;
  return std::u16string(buffer.data(), static_cast<std::size_t>(got));
}

std::optional<std::string> convertFromUtf16(const char16_t* source, const char* converterName) {
  if (source == nullptr) return std::nullopt;
  // Mirror of convertToUtf16 in the other direction: the same length limit, strict converter,
  // preflight and sized second call. The length ends at the first zero unit.
  std::size_t length = std::char_traits<char16_t>::length(source);
  if (length >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  ConverterPtr converter = openStrictConverter(converterName);
  if (!converter) return std::nullopt;
  auto sourceLength = static_cast<int32_t>(length);
  UErrorCode status = U_ZERO_ERROR;
  // A character the target set cannot hold stops the preflight through the stop callback, so the
  // whole conversion fails rather than writing a substitute.
  int32_t needed = ucnv_fromUChars(converter.get(), nullptr, 0, source, sourceLength, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR || needed <= 0 ||
      needed == std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  status = U_ZERO_ERROR;
  int32_t got =
      ucnv_fromUChars(converter.get(), buffer.data(), needed + 1, source, sourceLength, &status);
  if (U_FAILURE(status) || got != needed) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

void sectionToUtf8(CacheSection* section, const char* key, bool always) {
  if (section == nullptr) return;
  for (auto& entry : section->values) {
    // With a key, string entries come first: the first case-insensitive match is converted and
    // ends the walk, so later entries of that key and any list of that name are left alone.
    if (key != nullptr && !namesEqual(entry->key.c_str(), key)) continue;
    convertInPlace(entry->value, always);
    if (key != nullptr) return;
  }
  for (auto& list : section->lists) {
    if (key != nullptr && !namesEqual(list->listName.c_str(), key)) continue;
    // An empty list of the key's name is passed over, so the search goes on to a later list of
    // that name.
    if (list->items.empty()) continue;
    for (auto& item : list->items) {
      // Null item pointers are skipped.
      if (item) convertInPlace(*item, always);
    }
    if (key != nullptr) return;
  }
  // A key that matched nothing ends the walk here, because the keyed walk never descends into
  // subsections.
  if (key != nullptr) return;
  // Without a key, each subsection is walked the same way, to any depth.
  for (auto& sub : section->sections) sectionToUtf8(sub.section.get(), nullptr, always);
}

// These two live here rather than with the rest of InstallCache so that a
// program that never re-encodes (coresetup) does not pull in this object, and
// with it the converter library, at start-up.
void InstallCache::toUtf8(const char* key) { sectionToUtf8(section(), key, true); }

// With `always` false, texts made only of bytes below 128 are left untouched.
void InstallCache::toUtf8IfNeeded(const char* key) { sectionToUtf8(section(), key, false); }
