#ifndef SETUPLIB_INSTALL_CACHE_H_
#define SETUPLIB_INSTALL_CACHE_H_

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setuplib/cache_section.h"
#include "setuplib/ov_string.h"

// An install cache as a whole parsed file, or a view of one section of
// another object's tree.
//
// A view shares its data with the tree it comes from: a change made through it
// (including a string entry turned into a list by a list query) changes that
// tree, and two views of one section see each other's changes. A view must
// not be used after its parent is destroyed, cleared or reloaded; destroying a
// view frees nothing of the tree.
//
// Texts returned by getValue, getListItem, valueKeyAt, listNameAt and
// getStamp point into the tree: they stay valid until that entry is changed
// or removed or the tree goes, and are never freed by the caller.
//
// Names compare without regard to ASCII letter case. Every list operation
// except hasList first turns a string entry of the list's name into the list
// (expandList), after which getValue of that key answers null.
class InstallCache {
 public:
  // An empty owned section, no source path.
  InstallCache();
  // Reads the file with SYNTAX_FREE. Never fails: a null, missing or
  // unreadable path gives an empty section.
  explicit InstallCache(const char* path);
  // A new owning object with a deep copy of the other's section, its name,
  // source path and syntax.
  InstallCache(const InstallCache& other);
  // Unless self: a deep copy of the other's section in a new owned section and
  // the other's name; keeps its own syntax and forgets its source path. The
  // other may be a view into this object's own tree.
  InstallCache& operator=(const InstallCache& other);
  ~InstallCache();

  // Replaces the section by a new empty owned one; no name, no source path,
  // SYNTAX_FREE.
  void clear();
  // clear() keeping the syntax, then reads the path as construction does.
  void reload(const char* path);

  void setName(const char* name) { sectionName_ = name; }
  // The name a view was asked for with; empty for a whole file.
  const OVString& sectionName() const { return sectionName_; }
  // The path the object was read from, or null.
  const char* sourcePath() const { return sourcePath_ ? sourcePath_->c_str() : nullptr; }
  int syntax() const { return syntax_; }

  using NulCut = CacheNulCut;
  // The key lines cut so in the file this object was read from, in file
  // order; comment and header lines are not looked at. Empty for an object
  // not read from a file; a copy keeps them, an assignment forgets them with
  // the source path.
  const std::vector<NulCut>& linesCutByNul() const { return cutByNul_; }
  // Sets the syntax of this object and of its section (used when writing).
  void setSyntax(int mode);

  // True with no stamp, string entries, flags, lists or subsections.
  bool isEmpty() const;
  const char* getStamp() const;
  // Stamps the section with the current UTC time as "%Y%m%d%H%M%SZ".
  void stampNow() { stampAt(std::time(nullptr)); }
  void stampAt(std::time_t when);

  int valueCount() const;
  int listCount() const;
  int sectionCount() const;
  // Key of string entry i, name of list i; null outside the range.
  const char* valueKeyAt(int index) const;
  const char* listNameAt(int index) const;

  // Value of the first string entry of this object's own section (never of a
  // subsection), or null.
  const char* getValue(const char* key) const;
  // Replaces the first entry of that key or appends one.
  void setValue(const char* key, const char* value);
  void setValue(const char* key, const OVString& value) { setValue(key, value.data()); }
  void setValue(const char* key, long value);
  void setValue(const char* key, unsigned long value);
  void setValue(const char* key, int value) { setValue(key, static_cast<long>(value)); }
  void setValue(const char* key, unsigned int value) {
    setValue(key, static_cast<unsigned long>(value));
  }
  // getOrAddSection(sectionName) then setValue there; null name: nothing.
  void setSectionValue(const char* sectionName, const char* key, const char* value);
  void setSectionValue(const char* sectionName, const char* key, const OVString& value);
  void setSectionValue(const char* sectionName, const char* key, long value);
  void removeValue(const char* key);
  // Renames the first entry, else the first flag, else every list and
  // subsection of that name.
  void rename(const char* oldName, const char* newName);

  // True when a list of that name already exists and has items. Does NOT turn
  // a string entry into the list first.
  bool hasList(const char* listName) const;
  // Whether the list holds the value (case ignored); false for a null section,
  // name or value, or a missing list.
  bool listContains(const char* listName, const char* value);
  // Number of items; 0 for a missing or empty list or a null name.
  int listSize(const char* listName);
  // Copies of the items; empty for a missing or empty list.
  std::vector<std::string> getList(const char* listName);
  // Item i, or null when i is out of range.
  const char* getListItem(const char* listName, int index);
  // Appends the value unless an equal item is already there.
  void addListItem(const char* listName, const char* value);
  void addListItem(const char* listName, const OVString& value) {
    addListItem(listName, value.data());
  }
  void addListItem(const char* listName, const std::vector<std::string>& values);
  // getOrAddSection(sectionName) then addListItem there; null name: nothing.
  void addSectionListItem(const char* sectionName, const char* listName, const char* value);
  void addSectionListItem(const char* sectionName, const char* listName, const OVString& value);
  void addSectionListItem(const char* sectionName, const char* listName,
                          const std::vector<std::string>& values);
  void removeListItem(const char* listName, const char* value);
  void removeList(const char* listName);

  // View of the LAST subsection of that name, or null. The caller owns the
  // view; the data stays in this object's tree.
  std::unique_ptr<InstallCache> getSection(const char* name);
  // View of subsection i (named as the subsection is), or null.
  std::unique_ptr<InstallCache> getSection(int index);
  // The view of that subsection, added empty when missing; null for a null
  // name.
  std::unique_ptr<InstallCache> getOrAddSection(const char* name);
  // With a name: replaces the first subsection of that name by a new last
  // subsection holding a deep copy of the other's section. Without a name:
  // sets each of the other's string entries here (in order, each to the
  // other's first value for that key) and adds each item of its lists; flags
  // and subsections are left out. Nothing happens when other is null.
  void merge(const char* name, const InstallCache* other);

  // Writes the section to the source path (standard output, then closed,
  // when there is none). Error text as writeInstallCache gives.
  [[nodiscard]] std::string write();
  [[nodiscard]] std::string write(const char* path);

  // Re-encode texts of the section from the locale's character set into UTF-8
  // in place: with a key, its first string entry, or failing that its first
  // non-empty list; with null, every text of the section and its subsections.
  // toUtf8 converts every text visited; toUtf8IfNeeded only those holding a
  // byte of 128 or more. A text that cannot be converted stays as it was.
  void toUtf8(const char* key);
  void toUtf8IfNeeded(const char* key);

  // The tree itself, for the model's own operations and for tests.
  CacheSection* section() { return section_; }
  const CacheSection* section() const { return section_; }

  // Only this class can make the key, so only it makes views.
  class ViewKey {
    friend class InstallCache;
    ViewKey() = default;
  };
  // A view of `section`, which belongs to another object's tree.
  InstallCache(ViewKey, CacheSection* section, const char* name);

 private:
  void takeOwned(std::unique_ptr<CacheSection> section);

  std::unique_ptr<CacheSection> owned_;  // set when this object owns its data
  CacheSection* section_ = nullptr;      // owned_.get() or the viewed section
  OVString sectionName_;
  std::optional<std::string> sourcePath_;
  int syntax_ = SYNTAX_FREE;
  std::vector<NulCut> cutByNul_;
};

#endif  // SETUPLIB_INSTALL_CACHE_H_
