/*
 * Reads, edits and writes an install cache file as a tree of CacheSection records, each holding
 * key values, true/false flags, comma lists, an optional bracketed stamp and named subsections.
 * parseInstallCache feeds each line to CacheReader, which moves its current section on each header
 * and adds key lines to that section, as flags after '?' and as values otherwise.
 * writeInstallCache turns the tree back into text in the root's syntax. The remaining functions
 * find and change entries by name, with ASCII case folded, and most of them return early or a
 * not-found value on null pointers.
 */
#include "setuplib/cache_section.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/error_text.h"

namespace {

// ASCII only: the process locale (which character-set conversion may change)
// must not decide what a blank or a capital is; bytes above 127 belong to
// keys and values.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case is folded only for ASCII letters, so "Port" matches "PORT" but differs from "Ports".
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Used as set keys in expandList, so items differing only in ASCII case collide.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// getline allocates its buffer with malloc and realloc, so free releases it.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// --- Reading --------------------------------------------------------------

std::size_t countWords(std::string_view text, std::size_t atLeast) {
  // Stops counting at atLeast, so the result only tells whether there are at least that many
  // words; "a b c" with atLeast 2 gives 2.
  std::size_t words = 0;
  std::size_t i = 0;
  while (i < text.size() && words < atLeast) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) break;
    ++words;
    while (i < text.size() && !isBlank(text[i])) ++i;
  }
  return words;
}

// First token when '[' and ' ' separate tokens (and nothing else does, so a
// tab or a line feed can be part of a name).
std::string_view firstToken(std::string_view text) {
  // For "[Server Root" the leading '[' is skipped and the token ends at the blank, giving
  // "Server".
  auto isSeparator = [](char c) { return c == '[' || c == ' '; };
  std::size_t begin = 0;
  while (begin < text.size() && isSeparator(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !isSeparator(text[end])) ++end;
  return text.substr(begin, end - begin);
}

// current_ starts at the root. A header makes it a new subsection of the root, and "General" makes
// it the root again, so a read file yields sections one level deep.
class CacheReader {
 public:
  explicit CacheReader(CacheSection* root) : root_(root), current_(root) {}

  // Takes one line (with its line feed, if any), the text before a NUL
  // when `cutLine` (its number) is not 0; false ends the reading.
  bool readLine(std::string_view line, int cutLine = 0) {
    // Kept for readKeyLine, which records the key of a cut line; a line cut at its first byte is
    // empty and is recorded here with no key.
    cutLine_ = cutLine;
    if (cutLine_ != 0 && line.empty()) root_->cutByNul.push_back({cutLine_, ""});
    // Only '#' in the first column starts a comment. A line of blanks goes on to readKeyLine,
    // which finds no key and drops it.
    if (line.empty() || line[0] == '#' || line == "\n") return true;
    if (line[0] == '[') return readHeader(line);
    readKeyLine(line);
    return true;
  }

 private:
  bool readHeader(std::string_view line) {
    // The search starts before the last character, meant to be the line feed;
    // a last line without one thus keeps its closing bracket.
    std::size_t end = line.size();
    // Index 0, the '[', is never searched. For "[Main]\n" the search starts at index 5, finds ']',
    // and text becomes "[Main".
    for (std::size_t i = line.size() >= 2 ? line.size() - 2 : 0; i > 0; --i) {
      if (line[i] == ']') {
        end = i;
        break;
      }
    }
    std::string_view text = line.substr(0, end);
    std::string_view inner = text.substr(1);
    // A header of five or more words is the section's stamp and is kept whole. A second stamp in
    // the same section returns false and ends the reading, so the rest of the file is dropped.
    if (countWords(inner, 5) >= 5) {
      if (current_->stamp) return false;
      current_->stamp = std::string(inner);
      return true;
    }
    std::string_view name = firstToken(text);
    // These headers leave current_ as it is, so the keys after them go to the section before.
    if (name.empty() || sameName(name, "(latest-installation-date)")) return true;
    if (sameName(name, "General")) {
      current_ = root_;
      return true;
    }
    std::string nameText(name);
    // Each header appends a new subsection, even when one of that name exists. findSection looks
    // from the back, so the latest wins a lookup.
    current_ = addSection(root_, nameText.c_str());
    current_->syntax = root_->syntax;
    return true;
  }

  // Trims blanks at both ends, then takes the key up to the first character endsKey accepts, one
  // optional separator and the trimmed rest as the value. In the default syntax, "Port = 80\n"
  // gives key "Port" and value "80", while "Name value" has no separator and counts as '='. In
  // SYNTAX_EQUALS, "Server Root=/x" keeps the key "Server Root".
  void readKeyLine(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && isBlank(line[end - 1])) --end;
    std::size_t pos = 0;
    while (pos < end && isBlank(line[pos])) ++pos;
    std::size_t keyEnd = pos;
    while (keyEnd < end && !endsKey(line[keyEnd])) ++keyEnd;
    std::size_t separatorPos = keyEnd;
    while (keyEnd > pos && isBlank(line[keyEnd - 1])) --keyEnd;
    std::string key(line.substr(pos, keyEnd - pos));
    // This comes before the empty-key check, so a cut line with no key still lands in cutByNul.
    if (cutLine_ != 0) root_->cutByNul.push_back({cutLine_, key});
    if (key.empty()) return;

    pos = separatorPos;
    while (pos < end && isBlank(line[pos])) ++pos;
    char separator = '=';
    if (pos < end && (line[pos] == '=' || line[pos] == ':' || line[pos] == '?')) {
      separator = line[pos];
      ++pos;
    }
    while (pos < end && isBlank(line[pos])) ++pos;
    std::string value(line.substr(pos, end - pos));
    if (separator == '?') {
      // addFlag stores true only for the value "true", in any case; any other text stores false.
      addFlag(current_, key.c_str(), value.c_str());
    } else {
      addValue(current_, key.c_str(), value.c_str());
    }
  }

  // In SYNTAX_EQUALS and SYNTAX_COLON, blanks and the other separators may sit inside a key.
  bool endsKey(char c) const {
    switch (current_->syntax) {
      case SYNTAX_EQUALS:
        return c == '=';
      case SYNTAX_COLON:
        return c == ':';
      default:
        return isBlank(c) || c == '=' || c == '?' || c == ':';
    }
  }

  // root_ is not owned; parseInstallCache keeps the tree alive for as long as the reader lives.
  CacheSection* root_;
  CacheSection* current_;
  int cutLine_ = 0;
};

// --- Writing --------------------------------------------------------------

void appendSection(std::string& out, const CacheSection& section, int syntax) {
  // Kinds are written in a fixed order: stamp, values, lists, flags, then each subsection after a
  // blank line and its header. In SYNTAX_EQUALS and SYNTAX_COLON, flags are written with '=' or
  // ':', so reading them back gives values "true" or "false". Lists written as "name:   a,b" read
  // back as a value, which expandList can split again.
  if (section.stamp) out += "[" + *section.stamp + "]\n";
  const char* valueSeparator =
      syntax == SYNTAX_EQUALS ? "=   " : syntax == SYNTAX_COLON ? ":   " : "   ";
  for (const auto& entry : section.values) {
    out += entry->key + valueSeparator + entry->value + "\n";
  }
  const char* listSeparator = syntax == SYNTAX_EQUALS ? "=   " : ":   ";
  for (const auto& list : section.lists) {
    out += list->listName + listSeparator;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      if (i > 0) out += ',';
      out += *list->items[i];
    }
    out += '\n';
  }
  const char* flagSeparator =
      syntax == SYNTAX_EQUALS ? "=   " : syntax == SYNTAX_COLON ? ":   " : "?   ";
  for (const auto& flag : section.flags) {
    out += flag.key + flagSeparator + (flag.value ? "true" : "false") + "\n";
  }
  for (const auto& sub : section.sections) {
    out += "\n[" + sub.name + "]\n";
    appendSection(out, *sub.section, syntax);
  }
}

// --- Copying --------------------------------------------------------------

void copyInto(CacheSection& target, const CacheSection& source) {
  // Deep copy that appends to target rather than replacing it. The stamp is overwritten only when
  // source has one, and same-named entries end up in target twice.
  if (source.stamp) target.stamp = source.stamp;
  for (const auto& entry : source.values) {
    target.values.push_back(std::make_unique<CacheEntry>(*entry));
  }
  target.flags.insert(target.flags.end(), source.flags.begin(), source.flags.end());
  for (const auto& list : source.lists) {
    auto copy = std::make_unique<CacheList>();
    copy->listName = list->listName;
    for (const auto& item : list->items) copy->items.push_back(std::make_unique<std::string>(*item));
    target.lists.push_back(std::move(copy));
  }
  for (const auto& sub : source.sections) {
    auto copy = std::make_unique<CacheSection>();
    copyInto(*copy, *sub.section);
    target.sections.push_back(NamedSection{sub.name, std::move(copy)});
  }
}

// --- Lookups --------------------------------------------------------------

CacheEntry* firstEntry(const CacheSection* section, const char* key) {
  for (const auto& entry : section->values) {
    if (sameName(entry->key, key)) return entry.get();
  }
  return nullptr;
}

CacheFlag* firstFlag(CacheSection* section, const char* key) {
  for (auto& flag : section->flags) {
    if (sameName(flag.key, key)) return &flag;
  }
  return nullptr;
}

// Case-insensitive, so "TRUE" passes.
bool isTrueOrFalse(const char* text) { return namesEqual(text, "true") || namesEqual(text, "false"); }

// Returns items.size() when no item matches, ignoring case.
std::size_t findItem(const CacheList& list, const char* item) {
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (sameName(*list.items[i], item)) return i;
  }
  return list.items.size();
}

// Produces text such as {syntax N; Port="80"; [Sub]{...}}; values are not escaped.
void describeInto(std::string& out, const CacheSection& section) {
  out += "{syntax " + std::to_string(section.syntax);
  if (section.stamp) out += "; stamp \"" + *section.stamp + "\"";
  for (const auto& entry : section.values) out += "; " + entry->key + "=\"" + entry->value + "\"";
  for (const auto& flag : section.flags) out += "; " + flag.key + (flag.value ? "?true" : "?false");
  for (const auto& list : section.lists) {
    out += "; " + list->listName + "[";
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      if (i > 0) out += ',';
      out += *list->items[i];
    }
    out += "]";
  }
  for (const auto& sub : section.sections) {
    out += "; [" + sub.name + "]";
    describeInto(out, *sub.section);
  }
  out += "}";
}

}  // namespace

// A null on either side is never equal, even when both are null.
bool namesEqual(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  return sameName(a, b);
}

// A null path or a file that cannot be opened yields an empty root in the given syntax, not an
// error. The "e" mode opens the file close-on-exec.
std::unique_ptr<CacheSection> parseInstallCache(const char* path, int syntax) {
  auto root = std::make_unique<CacheSection>();
  root->syntax = syntax;
  if (path == nullptr) return root;
  FilePtr file(std::fopen(path, "re"));
  if (!file) return root;

  CacheReader reader(root.get());
  char* raw = nullptr;
  std::size_t capacity = 0;
  std::unique_ptr<char, FreeDeleter> buffer;
  int number = 0;
  while (true) {
    // getline may realloc raw. buffer therefore lets go of its old pointer without freeing it and
    // adopts the current one, and it frees the last buffer when the loop ends, also after a failed
    // read.
    ssize_t got = getline(&raw, &capacity, file.get());
    buffer.release();
    buffer.reset(raw);
    if (got < 0) break;
    // A NUL ends the line's text, as it would for the C string functions.
    std::string_view line(raw, strnlen(raw, static_cast<std::size_t>(got)));
    ++number;
    // strnlen shorter than got means a NUL cut the line, so its number is passed on. A false from
    // readLine stops reading and keeps what was read so far.
    if (!reader.readLine(line, line.size() < static_cast<std::size_t>(got) ? number : 0)) break;
  }
  return root;
}

namespace {

// fopen(path, "we"), except that a link at the path is refused (ELOOP)
// rather than followed, so a planted link cannot aim the write elsewhere.
FILE* openForWriting(const char* path) {
  // O_TRUNC empties an existing file, and the umask narrows the 0666 mode.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

// Returns an empty string on success, otherwise a message naming the path. Only SYNTAX_EQUALS
// output whose root has values starts with a "[General]" header.
std::string writeInstallCache(const CacheSection* section, const char* path) {
  const char* shownPath = path != nullptr ? path : "standard output";
  if (section == nullptr) return std::string("nothing to write to ") + shownPath;
  std::string out;
  if (section->syntax == SYNTAX_EQUALS && !section->values.empty()) out += "[General]\n";
  appendSection(out, *section, section->syntax);

  // With a null path the text goes to stdout, which the fclose below closes as well.
  FILE* target = path != nullptr ? openForWriting(path) : stdout;
  if (target == nullptr) {
    return std::string("cannot open ") + path + " for writing: " + systemErrorText(errno);
  }
  bool written = std::fwrite(out.data(), 1, out.size(), target) == out.size();
  // errno is saved right after fwrite because fclose may change it. A close failure, where
  // buffered data is flushed, counts only when the write itself succeeded, so the first error is
  // the one reported.
  int writeErrno = errno;
  if (std::fclose(target) != 0 && written) {
    written = false;
    writeErrno = errno;
  }
  if (!written) return std::string("cannot write ") + shownPath + ": " + systemErrorText(writeErrno);
  return std::string();
}

// Appends the source's contents after the target's own; calling it with a section and itself does
// nothing.
void copyCacheSection(CacheSection* target, const CacheSection* source) {
  if (target == nullptr || source == nullptr || target == source) return;
  // Copying into a detached record first keeps the walk off the target, which
  // may lie inside the source's tree (or the source inside the target's).
  CacheSection copy;
  copyInto(copy, *source);
  if (copy.stamp) target->stamp = std::move(copy.stamp);
  for (auto& entry : copy.values) target->values.push_back(std::move(entry));
  target->flags.insert(target->flags.end(), copy.flags.begin(), copy.flags.end());
  for (auto& list : copy.lists) target->lists.push_back(std::move(list));
  for (auto& sub : copy.sections) target->sections.push_back(std::move(sub));
}

const char* findValue(const CacheSection* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  const CacheEntry* entry = firstEntry(section, key);
  return entry != nullptr ? entry->value.c_str() : nullptr;
}

// Always appends, even for a key already there. findValue returns the first match, so a later
// duplicate stays hidden until the earlier one is removed.
void addValue(CacheSection* section, const char* key, const char* value) {
  if (section == nullptr || key == nullptr || value == nullptr || key[0] == '\0') return;
  section->values.push_back(std::make_unique<CacheEntry>(CacheEntry{key, value}));
}

void setValue(CacheSection* section, const char* key, const char* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return;
  CacheEntry* entry = firstEntry(section, key);
  if (entry == nullptr) {
    addValue(section, key, value);
  } else if (entry->value.c_str() != value) {
    entry->value = value;
  }
}

// Removes only the first matching entry. It returns the number of values left, also when key is
// null or not found.
int removeValue(CacheSection* section, const char* key) {
  if (section == nullptr) return 0;
  if (key != nullptr) {
    for (auto it = section->values.begin(); it != section->values.end(); ++it) {
      if (sameName((*it)->key, key)) {
        section->values.erase(it);
        break;
      }
    }
  }
  return static_cast<int>(section->values.size());
}

// An empty key is ignored, and any text but "true" stores false.
void addFlag(CacheSection* section, const char* key, const char* text) {
  if (section == nullptr || key == nullptr || text == nullptr || key[0] == '\0') return;
  section->flags.push_back(CacheFlag{key, namesEqual(text, "true")});
}

void setFlag(CacheSection* section, const char* key, const char* text) {
  // Text other than true or false, in any case, changes nothing.
  if (section == nullptr || key == nullptr || !isTrueOrFalse(text)) return;
  if (CacheFlag* flag = firstFlag(section, key)) {
    flag->value = namesEqual(text, "true");
  } else {
    addFlag(section, key, text);
  }
}

// Returns 1 for true, 0 for false, and -1 for no such flag or null arguments.
int readFlag(const CacheSection* section, const char* key) {
  if (section == nullptr || key == nullptr) return -1;
  for (const auto& flag : section->flags) {
    if (sameName(flag.key, key)) return flag.value ? 1 : 0;
  }
  return -1;
}

CacheList* findList(const CacheSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return nullptr;
  for (const auto& list : section->lists) {
    if (sameName(list->listName, name)) return list.get();
  }
  return nullptr;
}

int listItemCount(const CacheSection* section, const char* name) {
  const CacheList* list = findList(section, name);
  return list != nullptr ? static_cast<int>(list->items.size()) : -1;
}

// The list is created with its first item, but not under an empty name. An item equal to one
// already there, ignoring case, is skipped.
void addListItem(CacheSection* section, const char* name, const char* item) {
  if (section == nullptr || name == nullptr || item == nullptr) return;
  CacheList* list = findList(section, name);
  if (list == nullptr) {
    if (name[0] == '\0') return;
    section->lists.push_back(std::make_unique<CacheList>());
    list = section->lists.back().get();
    list->listName = name;
  }
  if (findItem(*list, item) == list->items.size()) {
    list->items.push_back(std::make_unique<std::string>(item));
  }
}

// Returns -1 when there is no such list, and 0 for a null or missing item.
int listContainsItem(const CacheSection* section, const char* name, const char* item) {
  const CacheList* list = findList(section, name);
  if (list == nullptr) return -1;
  if (item == nullptr) return 0;
  return findItem(*list, item) < list->items.size() ? 1 : 0;
}

void removeListItem(CacheSection* section, const char* name, const char* item) {
  CacheList* list = findList(section, name);
  if (list == nullptr || item == nullptr) return;
  std::size_t at = findItem(*list, item);
  if (at < list->items.size()) list->items.erase(list->items.begin() + static_cast<std::ptrdiff_t>(at));
}

void removeList(CacheSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return;
  for (auto it = section->lists.begin(); it != section->lists.end(); ++it) {
    if (sameName((*it)->listName, name)) {
      section->lists.erase(it);
      return;
    }
  }
}

// Splits the value at commas and blanks and drops empty parts: "a, b,,c" gives a, b and c. Parts
// already in the list, ignoring case, are skipped. The value is then removed, even when no item
// was added.
void expandList(CacheSection* section, const char* key) {
  if (section == nullptr || key == nullptr) return;
  const CacheEntry* entry = firstEntry(section, key);
  if (entry == nullptr) return;
  std::string value = entry->value;
  // Items already in the list, lowered, so a long value expands in linear
  // time while keeping add-item's "skip an equal item" rule.
  std::unordered_set<std::string> seen;
  CacheList* list = findList(section, key);
  if (list != nullptr) {
    for (const auto& item : list->items) seen.insert(lowered(*item));
  }
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t cut = value.find_first_of(", ", pos);
    if (cut == std::string::npos) cut = value.size();
    std::string part = value.substr(pos, cut - pos);
    if (!part.empty() && seen.insert(lowered(part)).second) {
      // The first new item creates the list through addListItem. After that, items are pushed
      // directly, since seen has already ruled out duplicates.
      if (list != nullptr) {
        list->items.push_back(std::make_unique<std::string>(std::move(part)));
      } else {
        addListItem(section, key, part.c_str());
        list = findList(section, key);
      }
    }
    pos = cut + 1;
  }
  removeValue(section, key);
}

// Appends even when that name exists. The returned section is heap-owned by its parent, so it
// stays valid as more sections are added, until it is removed.
CacheSection* addSection(CacheSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return nullptr;
  section->sections.push_back(NamedSection{name, std::make_unique<CacheSection>()});
  return section->sections.back().section.get();
}

CacheSection* findSection(const CacheSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return nullptr;
  for (auto it = section->sections.rbegin(); it != section->sections.rend(); ++it) {
    if (sameName(it->name, name)) return it->section.get();
  }
  return nullptr;
}

// Index order is the order in which sections were added.
const NamedSection* sectionAt(const CacheSection* section, int index) {
  if (section == nullptr || index < 0 || static_cast<std::size_t>(index) >= section->sections.size()) {
    return nullptr;
  }
  return &section->sections[static_cast<std::size_t>(index)];
}

// Removes the earliest same-named subsection, while findSection returns the latest.
void removeSection(CacheSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return;
  for (auto it = section->sections.begin(); it != section->sections.end(); ++it) {
    if (sameName(it->name, name)) {
      section->sections.erase(it);
      return;
    }
  }
}

// Renames the first matching value, otherwise the first matching flag. Only when neither exists
// does it rename every list and subsection of that name.
void renameEntry(CacheSection* section, const char* oldName, const char* newName) {
  if (section == nullptr || oldName == nullptr || newName == nullptr) return;
  if (CacheEntry* entry = firstEntry(section, oldName)) {
    entry->key = newName;
    return;
  }
  if (CacheFlag* flag = firstFlag(section, oldName)) {
    flag->key = newName;
    return;
  }
  for (auto& list : section->lists) {
    if (sameName(list->listName, oldName)) list->listName = newName;
  }
  for (auto& sub : section->sections) {
    if (sameName(sub.name, oldName)) sub.name = newName;
  }
}

std::string describeCacheSection(const CacheSection& section) {
  std::string out;
  describeInto(out, section);
  return out;
}
