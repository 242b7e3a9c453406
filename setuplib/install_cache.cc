/*
 * Implements InstallCache over a CacheSection tree that the object either owns or views as one
 * section of another object's tree. An owning object keeps the tree in owned_, and section_ points
 * at it. Views made by getSection carry only section_, so every change through a view lands in the
 * parent's tree. Most members delegate to free functions on CacheSection; list operations other
 * than hasList first call expandList, so that a string entry of the list's name becomes the list.
 * Copies and named merges copy the source before touching this tree, since the source may be a
 * view into it.
 */
#include "setuplib/install_cache.h"

#include <string>
#include <utility>

InstallCache::InstallCache() { takeOwned(std::make_unique<CacheSection>()); }

InstallCache::InstallCache(const char* path) {
  // Unlike reload, construction always parses with SYNTAX_FREE.
  takeOwned(parseInstallCache(path, SYNTAX_FREE));
  if (path != nullptr) sourcePath_ = path;
  // The lines the parser recorded are copied into this object.
  cutByNul_ = section_->cutByNul;
}

// A view: owned_ stays empty, so destroying it frees nothing; syntax_ stays SYNTAX_FREE and there
// is no source path.
InstallCache::InstallCache(ViewKey, CacheSection* section, const char* name)
    : section_(section), sectionName_(name) {}

InstallCache::InstallCache(const InstallCache& other)
    : sectionName_(other.sectionName_),
      sourcePath_(other.sourcePath_),
      syntax_(other.syntax_),
      cutByNul_(other.cutByNul_) {
  // The new section is owned even when the other is a view, so the copy does not depend on the
  // other's tree.
  takeOwned(std::make_unique<CacheSection>());
  // The copy writes as the original does.
  section_->syntax = syntax_;
  copyCacheSection(section_, other.section_);
}

InstallCache& InstallCache::operator=(const InstallCache& other) {
  // Without this check, self-assignment would copy and replace the tree needlessly.
  if (&other == this) return *this;
  // Copy before letting go of the old tree: the other may view a part of it.
  auto fresh = std::make_unique<CacheSection>();
  // The new section takes this object's syntax, not the other's; syntax_ itself is left as it was.
  fresh->syntax = syntax_;
  copyCacheSection(fresh.get(), other.section_);
  // When the other has no section, the name becomes empty.
  OVString name = other.section_ != nullptr ? other.sectionName_ : OVString();
  // Only now is the old tree released, after the copy has been taken.
  takeOwned(std::move(fresh));
  sectionName_ = name;
  // The object no longer reflects a file, so the path and its cut lines go.
  sourcePath_.reset();
  cutByNul_.clear();
  return *this;
}

InstallCache::~InstallCache() = default;

void InstallCache::takeOwned(std::unique_ptr<CacheSection> section) {
  // Keeps section_ == owned_.get() for owning objects. Assigning owned_ first destroys the
  // previous owned tree, and with it whatever any view of that tree points at.
  owned_ = std::move(section);
  section_ = owned_.get();
}

void InstallCache::clear() {
  takeOwned(std::make_unique<CacheSection>());
  // The cast selects assignment from a C string, so the name is set from null, which leaves no
  // name.
  sectionName_ = static_cast<const char*>(nullptr);
  sourcePath_.reset();
  syntax_ = SYNTAX_FREE;
  cutByNul_.clear();
}

void InstallCache::reload(const char* path) {
  // clear() resets syntax_ to SYNTAX_FREE, so the syntax is saved and put back before parsing with
  // it.
  int keep = syntax_;
  clear();
  syntax_ = keep;
  takeOwned(parseInstallCache(path, syntax_));
  if (path != nullptr) sourcePath_ = path;
  cutByNul_ = section_->cutByNul;
}

void InstallCache::setSyntax(int mode) {
  syntax_ = mode;
  // For a view this also sets the syntax on the parent's subsection.
  if (section_ != nullptr) section_->syntax = mode;
}

bool InstallCache::isEmpty() const {
  // A missing section counts as empty; otherwise every kind of content must be absent.
  return section_ == nullptr ||
         (!section_->stamp && section_->values.empty() && section_->flags.empty() &&
          section_->lists.empty() && section_->sections.empty());
}

const char* InstallCache::getStamp() const {
  return section_ != nullptr && section_->stamp ? section_->stamp->c_str() : nullptr;
}

void InstallCache::stampAt(std::time_t when) {
  if (section_ == nullptr) return;
  std::tm utc{};
  char text[32];
  // gmtime_r fills the caller's struct rather than shared static storage. On failure, the old
  // stamp stays.
  if (gmtime_r(&when, &utc) == nullptr) return;
  // Fifteen characters plus NUL fit the 32-byte buffer; e.g. time 0 gives "19700101000000Z".
  if (std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc) == 0) return;
  section_->stamp = text;
}

int InstallCache::valueCount() const {
  return section_ != nullptr ? static_cast<int>(section_->values.size()) : 0;
}

int InstallCache::listCount() const {
  return section_ != nullptr ? static_cast<int>(section_->lists.size()) : 0;
}

int InstallCache::sectionCount() const {
  return section_ != nullptr ? static_cast<int>(section_->sections.size()) : 0;
}

const char* InstallCache::valueKeyAt(int index) const {
  // Negative indices are rejected before the cast to size_t, where they would wrap to huge values.
  if (section_ == nullptr || index < 0 || static_cast<size_t>(index) >= section_->values.size()) {
    return nullptr;
  }
  return section_->values[static_cast<size_t>(index)]->key.c_str();
}

const char* InstallCache::listNameAt(int index) const {
  if (section_ == nullptr || index < 0 || static_cast<size_t>(index) >= section_->lists.size()) {
    return nullptr;
  }
  return section_->lists[static_cast<size_t>(index)]->listName.c_str();
}

// Looks only at this section's own entries.
const char* InstallCache::getValue(const char* key) const { return findValue(section_, key); }

void InstallCache::setValue(const char* key, const char* value) {
  ::setValue(section_, key, value);
}

void InstallCache::setValue(const char* key, long value) {
  // Stored as decimal text, e.g. -42 becomes "-42".
  setValue(key, std::to_string(value).c_str());
}

void InstallCache::setValue(const char* key, unsigned long value) {
  setValue(key, std::to_string(value).c_str());
}

void InstallCache::setSectionValue(const char* sectionName, const char* key, const char* value) {
  // Goes through a view of the subsection, created empty when missing, so the value lands in this
  // object's tree.
  if (auto view = getOrAddSection(sectionName)) view->setValue(key, value);
}

void InstallCache::setSectionValue(const char* sectionName, const char* key,
                                   const OVString& value) {
  setSectionValue(sectionName, key, value.data());
}

void InstallCache::setSectionValue(const char* sectionName, const char* key, long value) {
  setSectionValue(sectionName, key, std::to_string(value).c_str());
}

void InstallCache::removeValue(const char* key) { ::removeValue(section_, key); }

void InstallCache::rename(const char* oldName, const char* newName) {
  renameEntry(section_, oldName, newName);
}

// No expandList here, so a string entry of that name is not seen as a list.
bool InstallCache::hasList(const char* listName) const { return listItemCount(section_, listName) > 0; }

bool InstallCache::listContains(const char* listName, const char* value) {
  if (section_ == nullptr || listName == nullptr || value == nullptr) return false;
  expandList(section_, listName);
  // Only a result of exactly 1 counts as present.
  return listContainsItem(section_, listName, value) == 1;
}

int InstallCache::listSize(const char* listName) {
  expandList(section_, listName);
  int count = listItemCount(section_, listName);
  // Negative counts from listItemCount are reported as 0.
  return count > 0 ? count : 0;
}

std::vector<std::string> InstallCache::getList(const char* listName) {
  expandList(section_, listName);
  std::vector<std::string> items;
  if (const CacheList* list = findList(section_, listName)) {
    // Copies, so the result stays valid when the tree changes later.
    for (const auto& item : list->items) items.push_back(*item);
  }
  return items;
}

const char* InstallCache::getListItem(const char* listName, int index) {
  expandList(section_, listName);
  const CacheList* list = findList(section_, listName);
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) {
    return nullptr;
  }
  // Points into the tree and stays valid until that item changes or the tree goes.
  return list->items[static_cast<size_t>(index)]->c_str();
}

void InstallCache::addListItem(const char* listName, const char* value) {
  expandList(section_, listName);
  ::addListItem(section_, listName, value);
}

void InstallCache::addListItem(const char* listName, const std::vector<std::string>& values) {
  // Each value goes through the single-item form, so duplicates are skipped one by one, including
  // duplicates within the vector.
  for (const std::string& value : values) addListItem(listName, value.c_str());
}

void InstallCache::addSectionListItem(const char* sectionName, const char* listName,
                                      const char* value) {
  if (auto view = getOrAddSection(sectionName)) view->addListItem(listName, value);
}

void InstallCache::addSectionListItem(const char* sectionName, const char* listName,
                                      const OVString& value) {
  addSectionListItem(sectionName, listName, value.data());
}

void InstallCache::addSectionListItem(const char* sectionName, const char* listName,
                                      const std::vector<std::string>& values) {
  if (auto view = getOrAddSection(sectionName)) view->addListItem(listName, values);
}

void InstallCache::removeListItem(const char* listName, const char* value) {
  expandList(section_, listName);
  ::removeListItem(section_, listName, value);
}

void InstallCache::removeList(const char* listName) {
  expandList(section_, listName);
  ::removeList(section_, listName);
}

std::unique_ptr<InstallCache> InstallCache::getSection(const char* name) {
  CacheSection* found = findSection(section_, name);
  if (found == nullptr) return nullptr;
  // The view is named as the caller asked, which may differ in case from the stored name.
  return std::make_unique<InstallCache>(ViewKey(), found, name);
}

std::unique_ptr<InstallCache> InstallCache::getSection(int index) {
  const NamedSection* found = sectionAt(section_, index);
  if (found == nullptr) return nullptr;
  // By index, the view takes the stored name.
  return std::make_unique<InstallCache>(ViewKey(), found->section.get(), found->name.c_str());
}

std::unique_ptr<InstallCache> InstallCache::getOrAddSection(const char* name) {
  if (name == nullptr) return nullptr;
  if (auto view = getSection(name)) return view;
  // Adds the subsection by merging an empty object under the name, then looks the name up again to
  // return a view.
  InstallCache empty;
  merge(name, &empty);
  return getSection(name);
}

void InstallCache::merge(const char* name, const InstallCache* other) {
  if (other == nullptr || section_ == nullptr) return;
  if (name != nullptr) {
    // Copy first: the other may view the very subsection that is replaced.
    CacheSection copy;
    copyCacheSection(&copy, other->section_);
    // The old subsection goes before the copy is added, so the new one ends up last.
    removeSection(section_, name);
    copyCacheSection(addSection(section_, name), &copy);
    return;
  }
  // A keyless merge from an object with no section adds nothing.
  if (other->section_ == nullptr) return;
  // Snapshot the other's content: it may be this very object or share a tree
  // with it, and setting values here must not disturb the walk.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& entry : other->section_->values) {
    // getValue returns the first value of a key, so duplicate keys in the other all copy that
    // first value.
    values.emplace_back(entry->key, other->getValue(entry->key.c_str()));
  }
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& list : other->section_->lists) {
    for (const auto& item : list->items) items.emplace_back(list->listName, *item);
  }
  // Applied only after the snapshot. setValue replaces the first entry of a key here, so repeated
  // keys end in one entry.
  for (const auto& [key, value] : values) setValue(key.c_str(), value.c_str());
  // addListItem skips items already present and first turns a same-named string entry here into
  // the list.
  for (const auto& [listName, item] : items) addListItem(listName.c_str(), item.c_str());
}

// A null source path is passed on to writeInstallCache.
std::string InstallCache::write() { return write(sourcePath()); }

std::string InstallCache::write(const char* path) {
  // Without a section, nothing is written and this error text is returned.
  if (section_ == nullptr) return "no install cache to write";
  return writeInstallCache(section_, path);
}
