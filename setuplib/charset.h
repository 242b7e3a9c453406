#ifndef SETUPLIB_CHARSET_H_
#define SETUPLIB_CHARSET_H_

// Re-encoding of install-cache texts from the character set of the process's
// locale into UTF-8, through the ICU converters.

#include <optional>
#include <string>

struct CacheSection;

// Maps locale names to converter names, one "name:<tabs or blanks>converter"
// line each; lines starting with '!' are comments.
extern const char* const CHARCONVTABLE;

// Converter name used for locales the table does not know.
inline constexpr const char* DEFAULT_CHARSET = "ISO_8859-1:1987";

// The converter name for the locale (compared without regard to ASCII case).
// An unknown name containing '_' is looked up again by its part before the
// first '_' (de_DE finds de); otherwise DEFAULT_CHARSET. Null counts as "C".
std::string charsetForLocale(const char* localeName);

// The name of the process's character-type locale, which this call sets from
// the environment. When the system has no such locale installed, the name the
// environment asks for (LC_ALL, else LC_CTYPE, else LANG) is used anyway, as
// only the name matters here; "C" when there is none.
std::string currentCtypeLocaleName();

// The text in UTF-8, converted from the locale's character set when `always`
// is set or the text holds a byte of 128 or more; otherwise, or when it
// cannot be converted, an unchanged copy. Null for a null text.
std::optional<std::string> localeTextToUtf8(const char* text, bool always);

// The NUL-terminated text in the named character set as UTF-16, or nothing
// when the converter is unknown, the text is empty, holds a sequence invalid
// in that character set, or is too long for the converter library.
std::optional<std::u16string> convertToUtf16(const char* source, const char* converterName);
// The NUL-terminated UTF-16 text in the named character set, or nothing under
// the same conditions.
std::optional<std::string> convertFromUtf16(const char16_t* source, const char* converterName);

// The walk behind InstallCache::toUtf8 (always) and toUtf8IfNeeded: with a
// key, the first string entry of that key, or failing that the first list of
// that name that has items; with null, every entry and list item of the
// section and of all its subsections. Nothing happens without a section.
void sectionToUtf8(CacheSection* section, const char* key, bool always);

#endif  // SETUPLIB_CHARSET_H_
