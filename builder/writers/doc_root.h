#ifndef BUILDER_WRITERS_DOC_ROOT_H_
#define BUILDER_WRITERS_DOC_ROOT_H_

// The default documents of an HTTP instance's document root, copied from
// the product's template directory (builder/product_dirs.h). The tool
// wrappers have their own writer (tool_wrappers.h), included here for the
// creation sequence.

#include <string>
#include <string_view>
#include <vector>

#include "builder/env.h"
#include "builder/writers/tool_wrappers.h"

struct InstanceParams;

// The entries of a default-document list (docs.lst): one file name per line,
// relative both to the list's directory and to the document root. Empty
// lines and lines beginning with '#' are skipped; the line feed ending a line
// is removed and every other byte is kept. Lines of any length are whole
// entries.
std::vector<std::string> docListEntries(std::string_view text);

// Gives `docRoot` its default documents unless it already has a start page
// (index.jsp, home.html or index.html), in which case nothing is touched.
// A missing document root is made with every missing parent (mode 0755).
// The documents and docs.lst come from the templates' directory for
// `defaultLanguage` when it has one, else from the templates' directory
// itself ("en", absent or empty language included); each listed file is
// copied with mode 0644, overwriting (truncating) a file of the same name.
// The document root is entered through the tree layer (tree/tree_dir.h) and
// a link at its own name is not followed. A link at a document's name or on
// the directories leading to one, or a document that is a FIFO, device or
// directory, fails that copy with copyFileMode()'s message, and nothing is
// written elsewhere. Running
// as root, a document root another account owns is checked for a start page
// and written as that account (tree/as_account.h), so the documents belong
// to it and it can make root write nothing it could not write itself; the
// templates are read first, by the running account. Only a document root
// made here is given to `serverUser` (when running as root): the directory
// before it is filled, so that it is filled as that account, and the whole
// tree after.
//
// Returns makeDirTree()'s message, the tree layer's message when the
// document root does not open as a directory, "Cannot open <list> for
// reading (<reason>)", "Cannot read from file <list> (<reason>)", or the
// message of the first copy that fails (files copied before it stay); empty
// on success.
[[nodiscard]] std::string populateDocRoot(Env& env, const InstanceParams& p);

#endif  // BUILDER_WRITERS_DOC_ROOT_H_
