/*
 * Exercises InstallCache, a tree of values, flag lines, lists and named subsections read from a
 * text file, through a fixture that writes given text to a temporary file and loads it. Most
 * checks compare describe() output, a one-line rendering of a whole section, so entire trees can
 * be compared at once. Sections returned by getSection are views into the parent tree, and several
 * tests pin down which operations act through a view and which copy its data. Other tests cover
 * turning a value into a list on the first list query, merging, stamping, writing and reading
 * back, and the record of lines cut short by a NUL.
 */
#include "setuplib/install_cache.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

// The sample fixture's exact keys and sections are relied on by ReadsTheSampleCache and
// WriteThenReadGivesTheSameCache.
const std::string kSample = std::string(FIXTURES_DIR) + "/install_cache/sample.cache";

class InstallCacheTest : public ::testing::Test {
 protected:
  // An install cache read from `text`.
  std::unique_ptr<InstallCache> load(const std::string& text) {
    // Every call overwrites path_, so within one test only the latest text is on disk, and reload
    // or write without a path act on that file.
    writeFile(path_, text);
    return std::make_unique<InstallCache>(path_.c_str());
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ must stay declared before path_, which is
  // derived from it.
  std::string path_ = dir_ / "install.cache";
};

// Renders the root section, so a cache and a view compare by content: syntax number, values as
// key="v", flags as written, lists as name[items], subsections as [Name]{...}.
std::string describe(const InstallCache& cache) { return describeCacheSection(*cache.section()); }

}  // namespace

// A missing path, null, a directory and default construction all give an empty cache whose queries
// return null or false instead of failing.
TEST_F(InstallCacheTest, MissingOrNullSourceGivesAnEmptyCache) {
  std::string missing = dir_ / "missing";
  InstallCache fromMissing(missing.c_str());
  InstallCache fromNull(nullptr);
  InstallCache fresh;
  InstallCache fromDirectory(dir_.path().c_str());
  for (InstallCache* cache : {&fromMissing, &fromNull, &fresh, &fromDirectory}) {
    EXPECT_TRUE(cache->isEmpty());
    EXPECT_EQ(nullptr, cache->getSection("WebServer"));
    EXPECT_EQ(nullptr, cache->getValue("ServerRoot"));
    EXPECT_FALSE(cache->listContains("Components", "webcore"));
  }
  // The missing path is still kept as sourcePath, while a default-built cache has none.
  EXPECT_STREQ(missing.c_str(), fromMissing.sourcePath());
  EXPECT_EQ(nullptr, fresh.sourcePath());
}

TEST_F(InstallCacheTest, AnythingAtAllMakesItNonEmpty) {
  // A stamp line, a value, a flag line and a bare section header each count as content; comment
  // and blank lines do not.
  for (const char* text : {"[Thu Mar 14 09:26:53 2024]\n", "a=1\n", "f?true\n", "[S]\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(load(text)->isEmpty());
  }
  InstallCache withList;
  withList.addListItem("L", "x");
  EXPECT_FALSE(withList.isEmpty());
  EXPECT_TRUE(load("# only a comment\n\n")->isEmpty());
}

TEST_F(InstallCacheTest, ReadsTheSampleCache) {
  InstallCache cache(kSample.c_str());
  EXPECT_STREQ("Thu Mar 14 09:26:53 2024", cache.getStamp());
  EXPECT_STREQ("host.example.com", cache.getValue("fullmachinename"));
  EXPECT_STREQ("/opt/server", cache.getValue("ServerRoot"));
  EXPECT_EQ(nullptr, cache.getValue("HttpPort"));  // subsections are not searched
  // Section names match regardless of case.
  auto web = cache.getSection("WEBSERVER");
  ASSERT_NE(nullptr, web);
  EXPECT_TRUE(web->sectionName() == "WEBSERVER");
  // A view has no source path of its own and sees only its section's entries, so the root's
  // ServerRoot is not found through it.
  EXPECT_EQ(nullptr, web->sourcePath());
  EXPECT_STREQ("80", web->getValue("httpport"));
  // A # after a value belongs to the value; only whole comment lines are skipped.
  EXPECT_STREQ("a=b # not a comment", web->getValue("Note"));
  EXPECT_EQ(nullptr, web->getValue("ServerRoot"));
  auto cleanup = cache.getSection("cleanup");
  ASSERT_NE(nullptr, cleanup);
  EXPECT_TRUE(cleanup->listContains("ReinstallList", "webcore"));
}

TEST_F(InstallCacheTest, SectionLookupTakesTheLastOfAName) {
  // With two sections differing only in case, lookup returns the later one, so 81 wins.
  auto cache = load("[WebServer]\nHttpPort=80\n[webserver]\nHttpPort=81\n");
  EXPECT_STREQ("81", cache->getSection("WebServer")->getValue("HttpPort"));
  EXPECT_EQ(nullptr, load("a=1\n")->getSection("cleanup"));
  EXPECT_EQ(nullptr, cache->getSection(nullptr));
}

TEST_F(InstallCacheTest, ListQueriesTurnTheEntryIntoAList) {
  auto cache = load("Components=webcore,jdk\nCompVersions=6:1\n");
  // Read before any list query, so the check at the end shows this pointer survives the conversion
  // below.
  const char* versions = cache->getValue("CompVersions");
  // The first list query splits Components on commas and replaces the value with a list, which is
  // why getValue then returns null; items compare case-insensitively.
  EXPECT_TRUE(cache->listContains("Components", "jdk"));
  EXPECT_EQ(nullptr, cache->getValue("Components"));
  EXPECT_TRUE(cache->listContains("Components", "JDK"));
  EXPECT_FALSE(cache->listContains("Components", "jre"));
  EXPECT_FALSE(cache->listContains("Missing", "jre"));
  EXPECT_FALSE(cache->listContains(nullptr, "jre"));
  EXPECT_FALSE(cache->listContains("Components", nullptr));
  // Texts taken earlier stay valid while entries around them go.
  EXPECT_STREQ("6:1", versions);
}

TEST_F(InstallCacheTest, HasListDoesNotExpand) {
  // A space separates items as a comma does, so "a b" gives two.
  auto cache = load("L=a b\n");
  // hasList reports only an existing list and does not split the value; listSize does split it,
  // matching the name case-insensitively.
  EXPECT_FALSE(cache->hasList("L"));
  EXPECT_EQ(2, cache->listSize("l"));
  EXPECT_TRUE(cache->hasList("L"));
  cache->removeListItem("L", "A");
  cache->removeListItem("L", "b");
  // Removing the last item removes the list itself.
  EXPECT_FALSE(cache->hasList("L"));
  EXPECT_EQ(0, cache->listSize("L"));
  EXPECT_EQ(0, cache->listSize(nullptr));
}

TEST_F(InstallCacheTest, ListSurface) {
  auto cache = load("L=x, y\n");
  // "x, y" gives items without the space.
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), cache->getList("L"));
  EXPECT_TRUE(cache->getList("none").empty());
  // Indexes count from 0; 2 and -1 fall outside and give null.
  EXPECT_STREQ("y", cache->getListItem("L", 1));
  EXPECT_EQ(nullptr, cache->getListItem("L", 2));
  EXPECT_EQ(nullptr, cache->getListItem("L", -1));
  // Adding skips items already present, compared case-insensitively, so X and Z are dropped while
  // z, w and v are appended in order.
  cache->addListItem("L", "X");
  cache->addListItem("L", OVString("z"));
  cache->addListItem("L", std::vector<std::string>{"w", "Z", "v"});
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z", "w", "v"}), cache->getList("L"));
  EXPECT_EQ(1, cache->listCount());
  EXPECT_STREQ("L", cache->listNameAt(0));
  EXPECT_EQ(nullptr, cache->listNameAt(1));
  // removeList matches the name case-insensitively.
  cache->removeList("l");
  EXPECT_EQ(0, cache->listCount());
}

TEST_F(InstallCacheTest, ValueSurface) {
  InstallCache cache;
  cache.setValue("s", "text");
  cache.setValue("long", -5L);
  // The expected text assumes a 64-bit unsigned long.
  cache.setValue("ulong", ULONG_MAX);
  cache.setValue("int", 42);
  cache.setValue("uint", 7u);
  cache.setValue("ov", OVString("shared"));
  // Keys match case-insensitively, so "S" replaces s in place, keeping the first spelling and
  // position, and the count stays six.
  cache.setValue("S", "changed");
  EXPECT_EQ(
      "{syntax 0; s=\"changed\"; long=\"-5\"; ulong=\"18446744073709551615\"; int=\"42\"; "
      "uint=\"7\"; ov=\"shared\"}",
      describe(cache));
  EXPECT_EQ(6, cache.valueCount());
  // Keys are indexed in insertion order, so 2 is ulong.
  EXPECT_STREQ("ulong", cache.valueKeyAt(2));
  EXPECT_EQ(nullptr, cache.valueKeyAt(6));
  EXPECT_EQ(nullptr, cache.valueKeyAt(-1));
  // removeValue matches case-insensitively, and rename keeps the value under the new key.
  cache.removeValue("LONG");
  cache.rename("uint", "unsigned");
  EXPECT_STREQ("7", cache.getValue("unsigned"));
  EXPECT_EQ(5, cache.valueCount());
}

TEST_F(InstallCacheTest, SectionValuesAddTheSectionWhenMissing) {
  InstallCache cache;
  // All three spellings reach one section, which keeps the first spelling Web; a null section name
  // is ignored by the setters and by getOrAddSection.
  cache.setSectionValue("Web", "port", "80");
  cache.setSectionValue("web", "name", OVString("srv"));
  cache.setSectionValue("WEB", "count", 3L);
  cache.setSectionValue(nullptr, "k", "v");
  cache.addSectionListItem("Web", "L", "a");
  cache.addSectionListItem("Web", "L", OVString("b"));
  cache.addSectionListItem("Other", "L", std::vector<std::string>{"c", "d"});
  cache.addSectionListItem(nullptr, "L", "e");
  EXPECT_EQ(
      "{syntax 0; [Web]{syntax 0; port=\"80\"; name=\"srv\"; count=\"3\"; L[a,b]}; "
      "[Other]{syntax 0; L[c,d]}}",
      describe(cache));
  EXPECT_EQ(2, cache.sectionCount());
  // Sections are indexed in the order they were added.
  auto second = cache.getSection(1);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(second->sectionName() == "Other");
  EXPECT_EQ(nullptr, cache.getSection(2));
  EXPECT_EQ(nullptr, cache.getOrAddSection(nullptr));
}

TEST_F(InstallCacheTest, ViewsShareTheTree) {
  // Two views of one section write through to one tree, so a value set via first is seen via
  // second.
  auto cache = load("[WebServer]\nComponents=a,b\n");
  auto first = cache->getSection("WebServer");
  auto second = cache->getSection("webserver");
  first->setValue("HttpPort", "80");
  EXPECT_STREQ("80", second->getValue("HttpPort"));
  EXPECT_TRUE(second->listContains("Components", "b"));
  // The list conversion done through second shows through first as well, so Components is no
  // longer a value.
  EXPECT_EQ(nullptr, first->getValue("Components"));
  // Dropping a view leaves the tree and the other views intact.
  first.reset();
  EXPECT_STREQ("80", cache->getSection("WebServer")->getValue("HttpPort"));
  EXPECT_STREQ("80", second->getValue("HttpPort"));
}

TEST_F(InstallCacheTest, CopyIsDeep) {
  auto cache = load("a=1\n[S]\nb=2\n");
  cache->setSyntax(SYNTAX_COLON);
  // A copy takes the whole tree, the source path and the syntax, and edits to it, even through its
  // own section views, leave the original unchanged.
  InstallCache copy(*cache);
  EXPECT_EQ(describe(*cache), describe(copy));
  EXPECT_STREQ(path_.c_str(), copy.sourcePath());
  EXPECT_EQ(SYNTAX_COLON, copy.syntax());
  copy.setValue("a", "changed");
  copy.getSection("S")->setValue("b", "changed");
  EXPECT_STREQ("1", cache->getValue("a"));
  EXPECT_STREQ("2", cache->getSection("S")->getValue("b"));

  auto view = cache->getSection("S");
  // Copying a view gives an independent section that keeps the section name.
  InstallCache viewCopy(*view);
  EXPECT_TRUE(viewCopy.sectionName() == "S");
  viewCopy.setValue("b", "3");
  EXPECT_STREQ("2", view->getValue("b"));
}

TEST_F(InstallCacheTest, AssignmentCopiesTheDataAndKeepsTheSyntax) {
  auto cache = load("a=1\n[S]\nb=2\n");
  InstallCache target;
  target.setSyntax(SYNTAX_EQUALS);
  target.setValue("old", "x");
  auto view = cache->getSection("S");
  // Assignment takes the view's data and name and drops the source path, but the target keeps its
  // own syntax, shown as syntax 1.
  target = *view;
  EXPECT_EQ("{syntax 1; b=\"2\"}", describe(target));
  EXPECT_TRUE(target.sectionName() == "S");
  EXPECT_EQ(SYNTAX_EQUALS, target.syntax());
  EXPECT_EQ(nullptr, target.sourcePath());
  target.setValue("b", "changed");
  EXPECT_STREQ("2", view->getValue("b"));

  InstallCache& self = *cache;
  *cache = self;
  EXPECT_STREQ("1", cache->getValue("a"));
  EXPECT_STREQ(path_.c_str(), cache->sourcePath());

  // Assigning a view of its own tree: the data is copied before the tree goes.
  auto own = cache->getSection("S");
  *cache = *own;
  own.reset();
  // Only the section's contents remain, now at the root with syntax 0.
  EXPECT_EQ("{syntax 0; b=\"2\"}", describe(*cache));
}

TEST_F(InstallCacheTest, ClearAndReload) {
  auto cache = load("a=1\n");
  cache->setSyntax(SYNTAX_EQUALS);
  cache->setName("named");
  writeFile(dir_ / "other", "x y=2\n");
  std::string other = dir_ / "other";
  // reload replaces data, name and path but keeps the syntax; a key may contain a space, as "x y"
  // shows.
  cache->reload(other.c_str());
  EXPECT_EQ("{syntax 1; x y=\"2\"}", describe(*cache));
  EXPECT_STREQ(other.c_str(), cache->sourcePath());
  EXPECT_TRUE(cache->sectionName() == nullptr);
  // clear also resets the syntax to SYNTAX_FREE and forgets the path.
  cache->clear();
  EXPECT_TRUE(cache->isEmpty());
  EXPECT_EQ(SYNTAX_FREE, cache->syntax());
  EXPECT_EQ(nullptr, cache->sourcePath());

  // Clearing a view gives it data of its own and leaves the tree alone.
  auto parent = load("[S]\nb=2\n");
  auto view = parent->getSection("S");
  view->clear();
  view->setValue("c", "3");
  // The parent still shows only b, and c went to the view's own data.
  EXPECT_EQ("{syntax 0; [S]{syntax 0; b=\"2\"}}", describe(*parent));
}

TEST_F(InstallCacheTest, StampUsesUtcDigits) {
  InstallCache cache;
  // stampAt formats the given seconds in UTC as fourteen digits and a Z; stampNow's time varies,
  // so only the length is checked.
  cache.stampAt(1710408413);
  EXPECT_STREQ("20240314092653Z", cache.getStamp());
  cache.stampNow();
  ASSERT_NE(nullptr, cache.getStamp());
  EXPECT_EQ(15u, std::string(cache.getStamp()).size());
}

TEST_F(InstallCacheTest, MergeUnderANameReplacesTheFirstSectionOfThatName) {
  auto cache = load("[A]\nold=1\n[B]\nb=1\n[A]\nlater=1\n");
  auto other = load("x=1\nf?true\n[Sub]\ny=2\n");
  // A named merge removes the first section of that name, case-insensitively, and appends a new
  // one named as given, holding a copy of the other cache's values, flags and subsections; the
  // later [A] stays.
  cache->merge("a", other.get());
  EXPECT_EQ(
      "{syntax 0; [B]{syntax 0; b=\"1\"}; [A]{syntax 0; later=\"1\"}; "
      "[a]{syntax 0; x=\"1\"; f?true; [Sub]{syntax 0; y=\"2\"}}}",
      describe(*cache));
  // A null source leaves the existing section untouched.
  cache->merge("B", nullptr);
  EXPECT_STREQ("1", cache->getSection("B")->getValue("b"));
}

TEST_F(InstallCacheTest, MergeOfAViewOfTheReplacedSectionCopiesItFirst) {
  auto cache = load("[A]\nk=v\n");
  auto view = cache->getSection("A");
  // The view points into the section merge removes, so merge must copy the source first; k
  // survives after the view is dropped.
  cache->merge("A", view.get());
  view.reset();
  EXPECT_EQ("{syntax 0; [A]{syntax 0; k=\"v\"}}", describe(*cache));
}

TEST_F(InstallCacheTest, MergeWithoutANameSetsValuesAndAddsListItems) {
  auto cache = load("a=old\nL=x\n");
  auto other = load("A=new\nb=first\nb=second\nL=X,y\nf?true\n[S]\nz=1\n");
  // Expands other's L into a list, so its items are merged as list items.
  other->listSize("L");
  // Without a name, values are set by key case-insensitively, so a becomes new; only b=first
  // arrives; list items are added without duplicates, so X is skipped; flags and subsections are
  // not carried over.
  cache->merge(nullptr, other.get());
  EXPECT_EQ("{syntax 0; a=\"new\"; b=\"first\"; L[x,y]}", describe(*cache));
  // Merging a cache into itself changes nothing.
  cache->merge(nullptr, cache.get());
  EXPECT_EQ("{syntax 0; a=\"new\"; b=\"first\"; L[x,y]}", describe(*cache));
}

TEST_F(InstallCacheTest, GetOrAddSectionMakesOneSection) {
  InstallCache cache;
  // The second call finds New case-insensitively instead of adding NEW.
  cache.getOrAddSection("New")->setValue("k", "v");
  cache.getOrAddSection("NEW")->setValue("k2", "v2");
  EXPECT_EQ("{syntax 0; [New]{syntax 0; k=\"v\"; k2=\"v2\"}}", describe(cache));
}

TEST_F(InstallCacheTest, WriteThenReadGivesTheSameCache) {
  InstallCache cache(kSample.c_str());
  std::string copyPath = dir_ / "copy.cache";
  // write returns an empty text on success.
  ASSERT_EQ("", cache.write(copyPath.c_str()));
  InstallCache back(copyPath.c_str());
  EXPECT_EQ(describe(cache), describe(back));

  back.setValue("ServerRoot", "/new");
  // write with no argument writes back to the path the cache was read from.
  ASSERT_EQ("", back.write());
  EXPECT_STREQ("/new", InstallCache(copyPath.c_str()).getValue("ServerRoot"));
}

TEST_F(InstallCacheTest, SetSyntaxChangesTheWrittenForm) {
  auto cache = load("a=1\n");
  cache->setSyntax(SYNTAX_EQUALS);
  ASSERT_EQ("", cache->write());
  // SYNTAX_EQUALS writes a [General] header and pads the value after the equals sign.
  EXPECT_EQ("[General]\na=   1\n", readFile(path_));
  std::string bad = dir_ / "missing/dir/x";
  // A write into a missing directory returns a non-empty error text.
  EXPECT_NE("", cache->write(bad.c_str()));
}

TEST_F(InstallCacheTest, SecondReadingLeavesTheFirstViewValid) {
  // The silent install reads the cache twice and keeps the first view.
  auto first = load("ServerRoot=/a\n[WebServer]\nHttpPort=80\n");
  auto component = first->getSection("WebServer");
  // Reading the same file into a second cache must not disturb the first cache's section view.
  auto second = std::make_unique<InstallCache>(path_.c_str());
  EXPECT_STREQ("/a", second->getValue("ServerRoot"));
  EXPECT_STREQ("80", component->getValue("HttpPort"));
}

// The reader keeps a line's text up to a NUL; the cut lines are named so
// that a value such as port 18 for "18<NUL>80" can be refused.
TEST_F(InstallCacheTest, KeyLinesCutByANulAreNamedWithTheirLine) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full length, so the embedded NULs reach the file; a
  // plain literal would end at the first one.
  auto cache = load("[General]\nServerRoot=/srv\n# note\0kept\n[WebServer]\nHttpPort=18\0" "80\n"
                    "  Admin Port\0=x\n\0after\nHttpDocRoot=/d\nLast:\0"s);
  EXPECT_EQ(cache->getSection("WebServer")->getValue("HttpPort"), std::string("18"));
  std::string cuts;
  for (const InstallCache::NulCut& cut : cache->linesCutByNul())
    cuts += std::to_string(cut.line) + ":" + cut.key + ";";
  EXPECT_EQ(cuts, "5:HttpPort;6:Admin;7:;9:Last;");

  InstallCache copy(*cache);
  // A copy keeps the record, while a clean file and a reload give none.
  EXPECT_EQ(copy.linesCutByNul().size(), 4u);
  EXPECT_TRUE(load("[WebServer]\nHttpPort=1880\n")->linesCutByNul().empty());
  cache->reload(path_.c_str());
  EXPECT_TRUE(cache->linesCutByNul().empty());
}
