#ifndef CONSOLE_CONSOLE_H_
#define CONSOLE_CONSOLE_H_

// The administration console, a CGI program of the administration server
// (bin/index): the overview of a server root's instances, their start, stop
// and restart through the instance's own scripts, and their configuration
// history (tags, diff, restore, snapshot) as data from the server-root
// layer (serverroot/history.h).
//
// GET  index                       the overview, with the configuration test
//                                  of every instance (larkinctl/check.h)
// GET  index?states=1              the overview without the test, which its
//                                  script reads the running states from
// GET  index?id=ID                 one instance, its tags and whether the
//                                  live files changed since the newest
// GET  index?id=ID&logs=1          the end of its logs/errors
// GET  index?id=ID&diff=N          tag N against the live files
// GET  index?id=ID&restore=N       asks before restoring tag N
// GET  index?id=ID&remove=1        asks before removing the instance
// GET  index?0                     sends the browser to the new-server form in
//                                  Express mode (its documentation switch
//                                  links here)
// POST action=start|stop|restart|snapshot|restore|remove|set, id=ID
//      (snapshot: comment; restore: tag, and confirm=yes, else it asks;
//      remove: confirm=yes, else it asks; the archive is always kept;
//      set: port, server-name, docroot, user, those that differ from the
//      instance's are changed (larkinctl/settings.h), and confirm=yes, else
//      it asks with the diff; a, the token password a running secure server
//      needs to start again)
//
// The administration server, which serves this console, has a card on the
// overview and nothing more: no page, no action.
//
// Every page of an instance, and every action on one, first finishes a
// restore of it that was interrupted, as larkinctl's commands do; when that
// fails, only stop goes on.
//
// Every request from a page of another origin is refused before anything is
// read (serverlib/request_origin.h).
//
// Error convention: what keeps a request from being answered (no server
// root, no such instance or tag, the tags or a diff a page is made of that
// cannot be read) ends the program through report_error()
// (serverlib/serverlib.h) with an error page; nothing returns it. An action
// that fails is answered: its ActionResult says so, with the failure's
// message in its output.

#include <string>
#include <string_view>

#include "larkinctl/commands.h"
#include "serverroot/history.h"
#include "larkinctl/instances.h"

// What an action did: whether it succeeded and what it said.
struct ActionResult {
  bool isSuccess = false;
  std::string output;
};

// Runs the own control script `script` (start, stop or restart) of instance
// `id` of the server root `root` through the checked runner startall uses
// (serverroot/control_script.h), with its output collected.
ActionResult runInstanceScript(const std::string& root, const std::string& id, std::string_view script);

// The heading of the page after a snapshot: whether it failed (`status`),
// made a tag, or found nothing changed (no tag is then made).
std::string snapshotHeading(const Status& status, const SnapshotOutcome& outcome);

// What a page shows after a change of the history: the note of an
// interrupted restore the operation finished first, then `report` when it
// succeeded, else its failure's message.
ActionResult historyResult(const Status& status, std::string_view note, std::string_view report);

// A snapshot comment as the form sent it, made into one line: control
// characters become blanks and surrounding blanks go.
std::string oneLineComment(std::string_view text);

// Answers the request of this process (environment, standard input) on
// standard output. Returns the exit status.
int runConsole();

#endif  // CONSOLE_CONSOLE_H_
