#ifndef SETUPLIB_CACHE_SECTION_H_
#define SETUPLIB_CACHE_SECTION_H_

// The install-cache text format, both directions, and the section tree it is
// read into.
//
// File format, line by line:
//   - A line starting with '#', or holding only a line feed, is skipped.
//   - A line starting with '[' is a header. The closing ']' is searched from
//     the next-to-last character backwards (so a last line without a line feed
//     keeps its final ']'). Five or more whitespace-separated words make the
//     text a stamp; otherwise the first token (separators '[' and ' ') names a
//     section: "General" means the root, "(latest-installation-date)" is
//     ignored, anything else starts a new subsection of the root.
//   - Any other line is a key line: "key=value", "key:value", "key value",
//     "key?true" (a flag), as the section's syntax reads them.
//
// Sizes: lines, keys, names, stamp words and values of any length are read
// whole; nothing is truncated.
// NUL bytes: a NUL ends the text of its line, as it would for C string
// handling; the bytes after it up to the line feed are dropped. Texts in the
// tree therefore never hold a NUL.
// Names (keys, list names, section names) and list items compare without
// regard to ASCII letter case; values are kept exactly as written.
//
// Error convention of the setup library: reading never fails (what cannot be
// read is simply absent: an empty tree, a null value, no conversion);
// writing answers an error text, empty for success; the install log drops
// what it cannot write. Nothing here prints.

#include <memory>
#include <optional>
#include <string>
#include <vector>

// How key lines are split into key and value.
inline constexpr int SYNTAX_FREE = 0;    // key ends at white space, '=', '?' or ':'
inline constexpr int SYNTAX_EQUALS = 1;  // key ends at the first '='
inline constexpr int SYNTAX_COLON = 2;   // key ends at the first ':'

// A string entry. Entries and list items each live in their own heap record
// so that the texts the lookups hand out stay where they are while the arrays
// around them grow and shrink.
struct CacheEntry {
  std::string key;
  std::string value;
};

struct CacheFlag {
  std::string key;
  bool value = false;
};

struct CacheList {
  std::string listName;
  std::vector<std::unique_ptr<std::string>> items;  // in order of arrival
};

struct CacheSection;

struct NamedSection {
  std::string name;
  std::unique_ptr<CacheSection> section;
};

// One section of an install cache. The root of a file holds the general
// section and, as subsections, every other section. Duplicates stay side by
// side; string entries, flags and lists are found from the first, sections
// from the last. Every record below is owned by the tree.
// A key line that a NUL byte cut short: the reader keeps only the text
// before the NUL, so "HttpPort=18<NUL>80" reads as 18. `key` is the key as
// read from that text (empty when the NUL came first).
struct CacheNulCut {
  int line = 0;  // from 1
  std::string key;
};

struct CacheSection {
  int syntax = SYNTAX_FREE;
  // The root only: the key lines of the file a NUL cut, in file order.
  std::vector<CacheNulCut> cutByNul;
  std::optional<std::string> stamp;
  std::vector<std::unique_ptr<CacheEntry>> values;
  std::vector<CacheFlag> flags;
  std::vector<std::unique_ptr<CacheList>> lists;
  std::vector<NamedSection> sections;
};

// ASCII case-insensitive equality of two names; false when either is null.
bool namesEqual(const char* a, const char* b);

// Reads the file into a new root section with the given syntax. A null path
// or a file that cannot be read gives an empty root. Reading stops silently,
// keeping what was read, at a second stamp within one section.
std::unique_ptr<CacheSection> parseInstallCache(const char* path, int syntax);

// Writes the tree in the root's syntax to `path` (created or truncated; never
// through a symbolic link) or,
// when path is null, to standard output, which is closed afterwards. Returns
// "cannot open <path> for writing: <reason>" or "cannot write <path>:
// <reason>"; empty on success.
[[nodiscard]] std::string writeInstallCache(const CacheSection* section, const char* path);

// Deep-copies the source's stamp (when it has one), string entries, flags,
// lists and subsections into the target, after what the target holds. The
// target keeps its syntax; copied subsections get SYNTAX_FREE. Nothing
// happens when either is null or both are the same; the source may lie
// anywhere in the target's tree and the target anywhere in the source's.
void copyCacheSection(CacheSection* target, const CacheSection* source);

// The operations below do nothing when the section, a name or a value is
// null, and then answer null, 0 or -1 as their "not found".

// Value of the first string entry with that key, or null. Points into the
// tree until the entry changes or goes.
const char* findValue(const CacheSection* section, const char* key);
// Appends an entry (copies of both); an empty key is ignored.
void addValue(CacheSection* section, const char* key, const char* value);
// Replaces the value of the first entry with that key, or appends one.
// Setting an entry to its own stored text changes nothing.
void setValue(CacheSection* section, const char* key, const char* value);
// Removes the first entry with that key, keeping the others' order. Returns
// the number of entries left (0 for a null section).
int removeValue(CacheSection* section, const char* key);

// Appends a flag, true when text is "true" in any case; empty keys are ignored.
void addFlag(CacheSection* section, const char* key, const char* text);
// Only for "true" or "false" in any case: sets the first flag with that key,
// or appends one.
void setFlag(CacheSection* section, const char* key, const char* text);
// 1 or 0 for the first flag with that key; -1 when there is none.
int readFlag(const CacheSection* section, const char* key);

// The first list of that name, or null.
CacheList* findList(const CacheSection* section, const char* name);
// Item count of that list; -1 when there is no such list.
int listItemCount(const CacheSection* section, const char* name);
// Creates the list when missing (never under an empty name), then appends the
// item unless an equal item is already there.
void addListItem(CacheSection* section, const char* name, const char* item);
// 1 when the list holds an equal item, 0 when not, -1 when there is no list.
int listContainsItem(const CacheSection* section, const char* name, const char* item);
// Removes the first equal item, keeping the others' order.
void removeListItem(CacheSection* section, const char* name, const char* item);
// Removes the first list of that name with its items.
void removeList(CacheSection* section, const char* name);
// Turns the string entry `key`, when there is one, into items of the list of
// the same name (split at every ',' and ' ', empty parts dropped, duplicates
// skipped) and removes the entry. Without such an entry nothing happens.
void expandList(CacheSection* section, const char* key);

// Appends an empty subsection (SYNTAX_FREE) named by a copy of the name;
// returns it, or null for a null section or name.
CacheSection* addSection(CacheSection* section, const char* name);
// The LAST subsection of that name, or null.
CacheSection* findSection(const CacheSection* section, const char* name);
// Subsection i, or null outside 0 .. sections.size() - 1.
const NamedSection* sectionAt(const CacheSection* section, int index);
// Removes the first subsection of that name with its whole tree.
void removeSection(CacheSection* section, const char* name);

// Renames the first string entry called oldName; failing that the first flag;
// failing that every list and then every subsection called oldName.
void renameEntry(CacheSection* section, const char* oldName, const char* newName);

// One compact line describing the tree (syntax, stamp, entries, flags, lists,
// subsections in order), for comparing whole trees in tests and diagnostics.
std::string describeCacheSection(const CacheSection& section);

#endif  // SETUPLIB_CACHE_SECTION_H_
