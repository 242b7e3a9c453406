#include "larkinctl/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "base/error_text.h"

namespace {

// The terminal without echo for the object's life. Its signal keys go too,
// as getpass(3) does it: an interrupt would end the program with the echo
// still off.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) {
      error_ = errno;
      return;
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ISIG);
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      error_ = errno;
      return;
    }
    isActive_ = true;
  }
  ~EchoOff() {
    if (isActive_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool isActive() const { return isActive_; }
  int error() const { return error_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool isActive_ = false;
  int error_ = 0;
};

// One line of `in` without its line feed; false when the input ends before
// a single character.
bool readLine(std::FILE* in, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(in)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  return c == '\n' || !line->empty();
}

// Asks on `prompt` and reads the answer; the operator's line feed was not
// echoed, so one is written after it.
bool ask(std::FILE* in, std::FILE* prompt, const char* question, std::string* answer) {
  std::fputs(question, prompt);
  std::fflush(prompt);
  bool isRead = readLine(in, answer);
  std::fputc('\n', prompt);
  std::fflush(prompt);
  return isRead;
}


// Asks each of `questions` in turn on a terminal without echo, or reads one
// line when `in` is no terminal (into answers[0] only).
Status askWithoutEcho(std::FILE* in, std::FILE* prompt, std::initializer_list<const char*> questions,
                      std::initializer_list<std::string*> answers) {
  const int fd = ::fileno(in);
  if (fd < 0 || !::isatty(fd)) {
    if (!readLine(in, *answers.begin())) return Status::failure(EIO, "no password on standard input");
    return {};
  }
  EchoOff echoOff(fd);
  if (!echoOff.isActive()) {
    return Status::failure(echoOff.error(),
                           "cannot turn the terminal's echo off: " + systemErrorText(echoOff.error()));
  }
  auto answer = answers.begin();
  for (const char* question : questions) {
    if (!ask(in, prompt, question, *answer++)) return Status::failure(EIO, "no password given");
  }
  return {};
}

}  // namespace

Status readNewPassword(std::FILE* in, std::FILE* prompt, std::string* password) {
  std::string again;
  const int fd = ::fileno(in);
  const bool isTerminal = fd >= 0 && ::isatty(fd);
  if (Status status = askWithoutEcho(in, prompt, {"New password: ", "Retype the new password: "}, {password, &again});
      !status.ok())
    return status;
  if (isTerminal && again != *password) return Status::failure(EINVAL, "the two passwords differ");
  return {};
}

Status readPassword(std::FILE* in, std::FILE* prompt, const char* question, std::string* password) {
  return askWithoutEcho(in, prompt, {question}, {password});
}
