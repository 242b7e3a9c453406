// Google Benchmark figures for the libraries: the install-cache reader
// against libinih on the same files, the token replacer, SHA-1 and the
// backup store. The command-line peers (sed, envsubst, sha1sum, Python's
// configparser) are timed by bench/run.sh on the files this program writes
// with --write-inputs.
#include <benchmark/benchmark.h>
#include <ini.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/inputs.h"
#include "builder/backup/backup_catalog.h"
#include "builder/backup/backup_store.h"
#include "builder/env.h"
#include "builder/sha1.h"
#include "builder/token_replacer.h"
#include "setuplib/cache_section.h"

namespace fs = std::filesystem;

namespace {

// One scratch directory for the whole run, removed at exit.
const fs::path& scratchDir() {
  // Made on the first call, mkdtemp filling in the XXXXXX in place; without it no input can be
  // written, so the process aborts.
  static const fs::path dir = [] {
    char pattern[] = "/tmp/larkin-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return fs::path(made);
  }();
  return dir;
}

// Created in main after the --write-inputs branch, so the directory is removed when a benchmark
// run returns from main.
struct ScratchRemover {
  ~ScratchRemover() {
    std::error_code ignored;
    fs::remove_all(scratchDir(), ignored);
  }
};

std::string writeInput(const std::string& name, const std::string& text) {
  std::string path = (scratchDir() / name).string();
  // The temporary stream is flushed and closed at the end of this statement, before the path goes
  // to a reader.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// ---- install cache -------------------------------------------------------

// The peer's handler keeps what it reads, as the cache reader does: each
// section's key/value pairs in order, copied out of inih's line buffer.
struct InihSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
};

// ini_parse calls this once per name=value line. A new entry starts whenever the section name
// differs from the last one, so a section interrupted by another appears twice; returning 1 lets
// inih go on.
int keepEntry(void* user, const char* section, const char* name, const char* value) {
  auto* sections = static_cast<std::vector<InihSection>*>(user);
  if (sections->empty() || sections->back().name != section) {
    sections->push_back(InihSection{section, {}});
  }
  sections->back().values.emplace_back(name, value);
  return 1;
}

void readCache(benchmark::State& state, const std::string& path, std::size_t bytes,
               std::size_t keys) {
  // Only the parse is timed; the caller wrote the file before the loop.
  for (auto _ : state) {
    std::unique_ptr<CacheSection> root = parseInstallCache(path.c_str(), SYNTAX_FREE);
    benchmark::DoNotOptimize(root.get());
    if (root->values.empty()) state.SkipWithError("nothing read");
  }
  // Bytes per iteration give the throughput column, and N set to the byte count lets the oN fit
  // relate time to file size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["keys"] = static_cast<double>(keys);
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

void readInih(benchmark::State& state, const std::string& path, std::size_t bytes,
              std::size_t keys) {
  for (auto _ : state) {
    std::vector<InihSection> sections;
    // ini_parse returns 0 only when it read the file without an error line.
    int result = ini_parse(path.c_str(), keepEntry, &sections);
    benchmark::DoNotOptimize(sections.data());
    if (result != 0) state.SkipWithError("libinih refused the file");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["keys"] = static_cast<double>(keys);
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

template <bool kInih>
void BM_CacheByKeys(benchmark::State& state) {
  std::size_t keys = static_cast<std::size_t>(state.range(0));
  // The text is generated and written before the timed loop, and its real size, not a nominal one,
  // feeds the byte figures.
  std::string text = cacheText(keys, kShortValue);
  std::string path = writeInput("keys-" + std::to_string(keys) + ".inf", text);
  if (kInih) {
    readInih(state, path, text.size(), keys);
  } else {
    readCache(state, path, text.size(), keys);
  }
}

template <bool kInih>
void BM_CacheBySize(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0));
  // The key count comes from the target size: 10000 bytes at length 150 gives 62 keys.
  std::size_t keys = keysForSize(bytes, kLongValue);
  std::string text = cacheText(keys, kLongValue);
  std::string path = writeInput("size-" + std::to_string(bytes) + ".inf", text);
  if (kInih) {
    readInih(state, path, text.size(), keys);
  } else {
    readCache(state, path, text.size(), keys);
  }
}

// A multiplier of 10 from 1000 to 100000 runs 1000, 10000 and 100000 keys, the counts
// writePeerInputs writes as keys-N.inf.
BENCHMARK(BM_CacheByKeys<false>)
    ->Name("cache/keys/larkin")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CacheByKeys<true>)
    ->Name("cache/keys/libinih")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
// This range by tens gives the four sizes of the size-N.inf peer files.
BENCHMARK(BM_CacheBySize<false>)
    ->Name("cache/bytes/larkin")
    ->RangeMultiplier(10)
    ->Range(10000, 10000000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CacheBySize<true>)
    ->Name("cache/bytes/libinih")
    ->RangeMultiplier(10)
    ->Range(10000, 10000000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// ---- token replacement ---------------------------------------------------

void BM_TokenReplace(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0));
  std::string text = templateText(bytes, "%%%", "%%%");
  std::string from = writeInput("template-" + std::to_string(bytes), text);
  std::string to = (scratchDir() / "target").string();
  for (auto _ : state) {
    // A fresh replacer each iteration, so adding the tokens is timed with the replacement; each
    // iteration overwrites the same target.
    TokenReplacer replacer(from, to);
    for (const auto& [name, value] : templateTokens()) replacer.addToken(name, value);
    replacer.replaceTokens();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetComplexityN(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TokenReplace)
    ->Name("tokens/larkin")
    ->Arg(5000000)
    ->Arg(50000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// ---- SHA-1 ---------------------------------------------------------------

void BM_Sha1(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> data(bytes);
  // The same fill as sha1.bin, and 100 << 20 is its size, so this hashes exactly what the
  // command-line peer reads.
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  unsigned char digest[SHA1_LENGTH];
  for (auto _ : state) {
    if (https_SHA1_Hash(digest, data.data(), data.size()) != 0) state.SkipWithError("no digest");
    // Keeps the digest computation from being dropped as unused.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Sha1)->Name("sha1/larkin/in-memory")->Arg(100 << 20)->Unit(benchmark::kMillisecond);

// ---- backup store --------------------------------------------------------

// A fresh store under the scratch directory: `files` configuration files of
// `size` bytes in conf/, an empty catalogue in conf_bk/.
struct Store {
  std::string root;
  std::string catalogPath;
  std::vector<std::string> files;
};

Store makeStore(const std::string& name, int files, std::size_t size) {
  Store store;
  store.root = (scratchDir() / name).string();
  std::error_code ignored;
  // Removing the root first gives an empty store each call, even when a name is reused across
  // iterations.
  fs::remove_all(store.root, ignored);
  fs::create_directories(store.root + "/conf");
  fs::create_directories(store.root + "/conf_bk");
  std::string body(size, 'x');
  for (int i = 0; i < files; ++i) {
    std::string file = "conf/file" + std::to_string(i) + ".conf";
    std::ofstream(store.root + "/" + file) << body;
    store.files.push_back(file);
  }
  // No registration can follow a missing catalogue, so a failed write ends the run.
  if (writeEmptyBackupCatalog(store.root + "/conf_bk", "backups.conf") != 0) std::abort();
  store.catalogPath = store.root + "/conf_bk/backups.conf";
  return store;
}

// Registers every file of a fresh store, one addBackupFile each. With
// kTimeClose, only the close that follows is timed: it writes the catalogue,
// whose size the format makes quadratic (the k-th tag lists k files).
template <bool kTimeClose>
void BM_AddBackupFiles(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  PosixEnv env;
  for (auto _ : state) {
    state.PauseTiming();
    Store store = makeStore("add", count, 2048);
    if (!kTimeClose) state.ResumeTiming();
    // In the add benchmark, opening the catalogue is timed together with the registrations.
    auto catalog = openBackupCatalog(store.root, store.catalogPath, false);
    for (const std::string& file : store.files) {
      if (addBackupFile(env, *catalog, std::nullopt, file, file, std::nullopt) != 0) {
        state.SkipWithError("addBackupFile failed");
      }
    }
    // With kTimeClose the clock stayed paused through the open and the adds and runs only for the
    // close; otherwise the adds were timed and the close is paused out, the clock resuming after
    // it until the next iteration pauses it.
    if (kTimeClose) {
      state.ResumeTiming();
    } else {
      state.PauseTiming();
    }
    if (!closeBackupCatalog(std::move(catalog)).empty()) state.SkipWithError("close failed");
    if (!kTimeClose) state.ResumeTiming();
  }
  // With Complexity() given no curve, the library fits the one that best matches these counts.
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AddBackupFiles<false>)
    ->Name("backup/addBackupFile")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_AddBackupFiles<true>)
    ->Name("backup/close-after-adds")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Writing the catalogue of `files` registrations, two ways: as the close
// writes it (streamed in blocks), and as one string built whole and then
// written, the way it was written before. Bytes per second of catalogue.
template <bool kWhole>
void BM_CatalogueWrite(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  PosixEnv env;
  Store store = makeStore(kWhole ? "write-whole" : "write-streamed", count, 64);
  auto catalog = openBackupCatalog(store.root, store.catalogPath, false);
  for (const std::string& file : store.files) {
    if (addBackupFile(env, *catalog, std::nullopt, file, file, std::nullopt) != 0) {
      state.SkipWithError("addBackupFile failed");
    }
  }
  // Measured once, since every iteration writes the same registrations.
  std::size_t bytes = backupCatalogText(*catalog).size();
  for (auto _ : state) {
    if (kWhole) {
      int fd = catalog->catalogFile.get();
      // Rewrites the catalogue's open descriptor from offset 0 with the text built in one piece.
      if (::lseek(fd, 0, SEEK_SET) != 0 || !writeAll(fd, backupCatalogText(*catalog))) {
        state.SkipWithError("write failed");
      }
    } else if (!writeBackupCatalog(*catalog).empty()) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["catalogue_MB"] = static_cast<double>(bytes) / 1e6;
}
// Wall-clock time, so time a write spends waiting is counted as well as CPU time.
BENCHMARK(BM_CatalogueWrite<false>)
    ->Name("backup/catalogue-write-streamed")
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CatalogueWrite<true>)
    ->Name("backup/catalogue-write-whole-string")
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One snapshot of a store with `files` registered files.
void BM_Snapshot(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  PosixEnv env;
  Store store = makeStore("snapshot", count, 2048);
  {
    // Setup outside the timed loop: each file is registered once and the history cut to one tag.
    auto catalog = openBackupCatalog(store.root, store.catalogPath, false);
    for (const std::string& file : store.files) {
      (void)addBackupFile(env, *catalog, std::nullopt, file, file, std::nullopt);
    }
    // Only the newest tag matters for a snapshot; a short history keeps the
    // catalogue from growing with the registrations' tags.
    setBackupMaxTags(*catalog, 1);
    pruneBackups(env, *catalog);
    (void)closeBackupCatalog(std::move(catalog));
  }
  for (auto _ : state) {
    auto catalog = openBackupCatalog(store.root, store.catalogPath, false);
    // Each iteration opens the catalogue, snapshots under the tag "bench" and closes, so open and
    // close are part of the figure.
    if (snapshotBackupFiles(env, *catalog, "bench") != 0) state.SkipWithError("snapshot failed");
    if (!closeBackupCatalog(std::move(catalog)).empty()) state.SkipWithError("close failed");
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Snapshot)
    ->Name("backup/snapshot")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A catalogue of kPruneFiles files and `tags` tags where each tag holds one
// new version of one file (round robin), with every numbered copy on disk.
constexpr int kPruneFiles = 5;

std::unique_ptr<BackupCatalog> historyCatalog(const Store& store, int tags) {
  // The catalogue is written by hand: the version line, one line per file, a blank line, one line
  // per tag, then the end line.
  std::string text = std::string(kBackupCatalogVersionLine) + "\n";
  std::vector<int> versions(kPruneFiles, 0);
  std::string body(2048, 'x');
  std::string tagLines;
  for (int t = 0; t < tags; ++t) {
    int f = t % kPruneFiles;
    ++versions[f];
    // Each tag adds one numbered copy in conf_bk, e.g. the sixth tag writes file0.conf.2.
    std::ofstream(store.root + "/conf_bk/file" + std::to_string(f) + ".conf." +
                  std::to_string(versions[f]))
        << body;
    tagLines += std::to_string(1000 + t) + ":";
    for (int i = 0; i < kPruneFiles; ++i) {
      // max(versions, 1) writes version 1 for a file that has no copy yet.
      tagLines += "file" + std::to_string(i) + ".conf/" + std::to_string(std::max(versions[i], 1)) +
                  ":";
    }
    tagLines += ":\n";
  }
  // File lines carry each file's last version: after 7 tags the versions are 2, 2, 1, 1, 1, so
  // file0 gets "file0.conf:conf/file0.conf:2:1000:".
  for (int i = 0; i < kPruneFiles; ++i) {
    text += "file" + std::to_string(i) + ".conf:" + store.files[static_cast<std::size_t>(i)] +
            ":" + std::to_string(versions[i]) + ":1000:\n";
  }
  text += "\n" + tagLines + std::string(kBackupCatalogEndLine);
  std::ofstream(store.catalogPath, std::ios::trunc) << text;
  return openBackupCatalog(store.root, store.catalogPath, false);
}

template <bool kByQuota>
void BM_Prune(benchmark::State& state) {
  int tags = static_cast<int>(state.range(0));
  PosixEnv env;
  for (auto _ : state) {
    state.PauseTiming();
    Store store = makeStore("prune", kPruneFiles, 2048);
    auto catalog = historyCatalog(store, tags);
    // Both limits keep the newer half of the history.
    if (kByQuota) {
      // Half the measured usage as quota, or half the tag count as limit; the store and history
      // are rebuilt each iteration because pruning changes them.
      setBackupDiskQuota(*catalog, backupDiskUsage(env, *catalog) / 2);
    } else {
      setBackupMaxTags(*catalog, tags / 2);
    }
    // Only pruneBackups is timed; building the history and the check and close after it are paused
    // out.
    state.ResumeTiming();
    pruneBackups(env, *catalog);
    state.PauseTiming();
    // Some slack over half is allowed: with 200 tags, more than 105 remaining tags counts as an
    // error.
    if (static_cast<int>(catalog->tags.size()) > tags / 2 + kPruneFiles) {
      state.SkipWithError("pruning kept too much");
    }
    (void)closeBackupCatalog(std::move(catalog));
    state.ResumeTiming();
  }
  state.SetComplexityN(tags);
  state.counters["tags"] = tags;
}
BENCHMARK(BM_Prune<true>)
    ->Name("backup/prune-by-quota")
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_Prune<false>)
    ->Name("backup/prune-by-tags")
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

int main(int argc, char** argv) {
  // `library_bench --write-inputs DIR` writes the peers' inputs and exits.
  if (argc == 3 && std::strcmp(argv[1], "--write-inputs") == 0) {
    // Handled before benchmark::Initialize and before ScratchRemover, so the flag never reaches
    // the library's parser and no scratch directory is made.
    return writePeerInputs(argv[2]) ? 0 : 1;
  }
  ScratchRemover remover;
  benchmark::Initialize(&argc, argv);
  // An argument the library did not take ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
