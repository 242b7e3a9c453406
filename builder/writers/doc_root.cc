#include "builder/writers/doc_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "builder/instance_params.h"
#include "builder/product_dirs.h"
#include "builder/util.h"
#include "tree/as_account.h"
#include "tree/tree_dir.h"

namespace {

constexpr const char* kStartPages[] = {"index.jsp", "home.html", "index.html"};

// How the work on an existing document root ended, as its exit status.
enum FillOutcome { kFilled = 0, kHasStartPage = 1, kFailed = 2 };

std::string sourceDir(Env& env, const InstanceParams& p) {
  const std::optional<std::string>& language = p.defaultLanguage;
  if (!language || language->empty() || *language == "en") return miscDir(p);
  std::string own = miscDir(p) + "/" + *language;
  return pathExists(env, own) ? own : miscDir(p);
}

// Reads the whole list; empty on success.
std::string readDocList(Env& env, const std::string& path, std::string* text) {
  FileDescriptor file(env.open(path, O_RDONLY));
  if (!file.isOpen()) {
    return formatError("Cannot open %s for reading (%s)", path.c_str(),
                       systemErrorText(errno).c_str());
  }
  if (int err = readToEnd(file.get(), text); err != 0) {
    return formatError("Cannot read from file %s (%s)", path.c_str(), systemErrorText(err).c_str());
  }
  return "";
}

// A default document, read from the templates' directory before the
// document root is written, so that the account writing it needs no access
// to the server root.
struct Document {
  std::string entry;   // its name in the list and below the document root
  std::string source;  // the template it is copied from
  std::string bytes;
};

// The documents of the list, in order, up to the first one that cannot be
// read, whose copyFileMode() message (or the list's) is then in `failure`.
// `hasEntries` tells whether the list names any.
struct DocumentSet {
  std::vector<Document> documents;
  std::string failure;
  bool hasEntries = false;
};

// The source's bytes as copyFileMode() reads them: a regular file only, as
// long as it was when opened.
std::string readSource(Env& env, const std::string& path, std::string* bytes) {
  FileDescriptor from(env.open(path, O_RDONLY | O_NONBLOCK));
  if (!from.isOpen()) {
    return formatError("Cannot open %s for reading (%s)", path.c_str(),
                       systemErrorText(errno).c_str());
  }
  struct stat st;
  if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return formatError("%s is not a regular file", path.c_str());
  // EFBIG: it grew since it was opened; what was there then is copied.
  int err = readToEnd(from.get(), bytes, static_cast<size_t>(st.st_size));
  if (err != 0 && err != EFBIG)
    return formatError("Cannot read from file %s (%s)", path.c_str(), systemErrorText(err).c_str());
  return "";
}

DocumentSet readDocuments(Env& env, const InstanceParams& p) {
  DocumentSet set;
  std::string source = sourceDir(env, p);
  std::string list;
  if (set.failure = readDocList(env, source + "/docs.lst", &list); !set.failure.empty()) return set;
  for (const std::string& entry : docListEntries(list)) {
    set.hasEntries = true;
    Document document{entry, source + "/" + entry, ""};
    set.failure = readSource(env, document.source, &document.bytes);
    if (!set.failure.empty()) break;
    set.documents.push_back(std::move(document));
  }
  return set;
}

// Whether the document root has a start page. A link there is followed,
// as pathExists() follows it, with the rights of whoever runs this: the
// document root's owner for a tree another account owns.
bool hasStartPage(const TreeDir& docRoot) {
  for (const char* page : kStartPages) {
    struct stat st;
    if (::fstatat(docRoot.fd(), page, &st, 0) == 0) return true;
  }
  return false;
}

// Opens the document `entry` for writing: a new file with mode 0644, or the
// regular file there truncated, keeping its owner and mode as a copy over it
// always has. Only real directories below the document root lead to it.
TreeStatus openDocument(const TreeDir& docRoot, std::string_view entry, FileDescriptor* file) {
  size_t slash = entry.rfind('/');
  std::string_view dirPart = slash == std::string_view::npos ? "" : entry.substr(0, slash);
  std::string_view name = entry.substr(slash == std::string_view::npos ? 0 : slash + 1);
  TreeDir dir;
  if (TreeStatus status = docRoot.openDir(dirPart, &dir); !status.ok()) {
    // A link on the way is no directory: the copy has always said so.
    if (status.code == ELOOP || status.code == kNotRegular) status.code = ENOTDIR;
    return status;
  }
  TreeStatus status = dir.createFile(name, 0644, file);
  // Read and write, as copies always opened it: a FIFO then opens without a
  // reader and is refused by its type.
  if (status.code == EEXIST) status = dir.openFile(name, O_RDWR | O_TRUNC, file);
  return status;
}

// Writes one document below the document root, named `docRootPath` in
// messages; copyFileMode()'s messages, empty on success.
std::string writeDocument(const TreeDir& docRoot, const std::string& docRootPath,
                          const Document& document) {
  const std::string toPath = docRootPath + "/" + document.entry;
  FileDescriptor to;
  if (TreeStatus status = openDocument(docRoot, document.entry, &to); !status.ok()) {
    // A path leading out of the tree ("..") was always an invalid argument.
    int code = status.code == EXDEV ? EINVAL : status.code;
    std::string why = code == kNotRegular ? status.message : systemErrorText(code);
    return formatError("Cannot open file %s for writing (%s)", toPath.c_str(), why.c_str());
  }
  if (!writeAll(to.get(), document.bytes) || to.reset() != 0) {
    return formatError("Error writing to file %s from copy of %s (%s)", toPath.c_str(),
                       document.source.c_str(), systemErrorText(errno).c_str());
  }
  return "";
}

// The work on an existing document root, done as its owner: nothing when it
// has a start page, else every document in order until one fails.
FillOutcome fillDocRoot(const TreeDir& docRoot, const std::string& docRootPath,
                        const std::vector<Document>& documents, std::string* failure) {
  if (hasStartPage(docRoot)) return kHasStartPage;
  // A new document's mode is 0644 whatever the umask it was started with.
  if (!documents.empty()) ::umask(022);
  for (const Document& document : documents) {
    if (*failure = writeDocument(docRoot, docRootPath, document); !failure->empty()) return kFailed;
  }
  return kFilled;
}

// fillDocRoot() in a child that runs as `owner`; its failure comes back as
// data.
FillOutcome fillDocRootAs(const TreeAccount& owner, const TreeDir& docRoot,
                          const std::string& docRootPath, const std::vector<Document>& documents,
                          std::string* failure) {
  AccountRunResult run = runAsAccount(owner, stdout, stderr,
                                      [&](std::FILE*, std::FILE*, std::string* data) {
                                        return fillDocRoot(docRoot, docRootPath, documents, data);
                                      });
  if (run.status == kFilled || run.status == kHasStartPage)
    return static_cast<FillOutcome>(run.status);
  if (run.status == kFailed) {
    *failure = run.data;
  } else {
    *failure = formatError("Cannot copy the default documents into %s as its owner, uid %u (%s)",
                           docRootPath.c_str(), static_cast<unsigned>(owner.uid),
                           run.status < 0 ? run.error.c_str() : "unexpected end");
  }
  return kFailed;
}

}  // namespace

std::vector<std::string> docListEntries(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    entries.emplace_back(line);
  }
  return entries;
}

std::string populateDocRoot(Env& env, const InstanceParams& p) {
  bool isCreatedHere = false;
  if (!pathExists(env, p.docRoot)) {
    if (auto err = makeDirTree(env, p.docRoot, 0755); !err.empty()) return err;
    isCreatedHere = true;
    // Handed over at once, so that it is filled as the server user, as a
    // parallel run that finds it is: no file of root's is left in a tree
    // that account will own. Best effort, as the hand-over below.
    (void)chownToUser(env, p.serverUser, p.docRoot);
  }
  // An existing document root belongs to whoever made it, often the server
  // account: no link it holds, at a document's name or on the way to one,
  // and no FIFO may lead this writer elsewhere or hold it up.
  TreeDir docRoot;
  if (TreeStatus status = TreeDir::open(env.physicalPath(p.docRoot), &docRoot); !status.ok())
    return status.message;
  TreeAccount owner;
  if (TreeStatus status = treeOwner(docRoot, &owner); !status.ok()) return status.message;
  // The templates are read first, by the running account: the document
  // root's owner may not reach them.
  DocumentSet set = readDocuments(env, p);
  std::string failure;
  // Root writes into another account's tree only as that account.
  FillOutcome outcome = env.effectiveUid() == 0 && owner.uid != 0
                            ? fillDocRootAs(owner, docRoot, p.docRoot, set.documents, &failure)
                            : fillDocRoot(docRoot, p.docRoot, set.documents, &failure);
  if (outcome == kHasStartPage) return "";
  // copyFileMode() sets it so, for good, once it has copied.
  if (set.hasEntries) ::umask(022);
  if (outcome == kFailed) return failure;
  if (!set.failure.empty()) return set.failure;
  // A document root that existed belongs to whoever made it; only one made
  // here is handed over. Its owner change is best effort.
  if (isCreatedHere) (void)chownTreeToUser(env, p.serverUser, p.docRoot);
  return "";
}
