/*
 * Tests objConfProblems on the files the builder writes, which must pass, and on small texts that
 * each show kinds of refusal. problems() joins every message with a trailing newline and uses the
 * path "o", so messages read "o:LINE: ...". Each row also checks checkObjConf, which must give
 * only the first of those messages.
 */
#include "serverroot/obj_conf.h"

#include <string>

#include <gtest/gtest.h>

#include "serverroot/directive_file.h"
#include "tests/testutil.h"

namespace {

// Every problem of one obj.conf, one a line.
std::string problems(const std::string& text) {
  std::string lines;
  for (const std::string& problem : objConfProblems(text, "o")) lines += problem + "\n";
  return lines;
}

TEST(ObjConf, TheFilesTheBuilderWritesAreAccepted) {
  for (const char* fixture : {"obj.conf", "admin_obj.conf", "userclass.obj.conf"}) {
    // The fixtures are read from FIXTURES_DIR, where the builder's own obj.conf variants are kept.
    const std::string text = readFile(std::string(FIXTURES_DIR) + "/obj_conf/" + fixture);
    EXPECT_EQ(problems(text), "") << fixture;
  }
}

TEST(ObjConf, EachLineTheServerWouldRefuseIsOneProblem) {
  const struct {
    std::string text;
    std::string problems;
  } rows[] = {
      {"Init fn=load-types mime-types=mime.types\n<Object ppath=\"/srv/*\">\n"
       "Service method=(GET|HEAD) fn=send-file\nInput fn=x\nRoute fn=y\n</Object>\n",
       ""},
      {"<Object name=\"default\">\nNameTrans fn=\nPathCheck fn=\"\"\nService method=GET\n</Object>\n",
       "o:2: NameTrans has fn= without a function\no:3: PathCheck has fn= without a function\n"
       "o:4: Service names no function (fn=)\n"},
      {"<Object name=a>\nNameTranz fn=x\nservice fn=send-file\nServer fn=x\n</Object>\n",
       "o:2: unknown directive [NameTranz]\no:3: unknown directive [service]\no:4: unknown directive [Server]\n"},
      {"Service fn=send-file\n<Object name=a>\nInit fn=x\n</Object>\n",
       "o:1: Service outside any object\no:3: Init inside the object opened on line 2\n"},
      {"<Object>\n</Object>\n<Object name=\"\">\n</Object>\n",
       "o:1: <Object> has neither a name nor a ppath\no:3: <Object> has neither a name nor a ppath\n"},
      {"<Object name=a>\nfn=x\nService\tfn=x extra\nService: fn=x\n</Object>\n",
       "o:2: [fn=x] is not a directive\no:3: parameter [extra] is not name=value\n"
       "o:4: [Service: fn=x] is not a directive\n"},
      {"<Object name=a>\n<Object name=b>\nService fn=x\n</Object>\n</Object>\n",
       "o:2: <Object> inside the object opened on line 1\no:5: </Object> without <Object>\n"},
      {"<Object name=a>\nService fn=x\n</Objects>\n",
       "o:3: unknown closing tag </Objects>\no:1: <Object> is never closed\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(problems(row.text), row.problems);
    // For a clean text, find returns npos and substr keeps the whole empty string, so checkObjConf
    // must return empty.
    EXPECT_EQ(checkObjConf(row.text, "o"), row.problems.substr(0, row.problems.find('\n')));
  }
}

}  // namespace
