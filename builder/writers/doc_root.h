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
// copied with mode 0644, overwriting a file of the same name. A copy never
// goes through a link below `docRoot`: a link at a document's name or on the
// directories leading to it fails that copy (copyFileBelow()). Only a
// document root made here is then given, whole, to `serverUser` (when
// running as root).
//
// Returns makeDirTree()'s message, "Cannot open <list> for reading
// (<reason>)", "Cannot read from file <list> (<reason>)", or the message of
// the first copy that fails (files copied before it stay); empty on success.
[[nodiscard]] std::string populateDocRoot(Env& env, const InstanceParams& p);

#endif  // BUILDER_WRITERS_DOC_ROOT_H_
