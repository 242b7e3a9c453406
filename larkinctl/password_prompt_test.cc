/*
 * Tests readNewPassword in its two modes. Fed from a temporary file, it must read one line and
 * write no prompt. Driven through a pseudo-terminal, it runs on a second thread while the test
 * waits for each prompt and types the answers. Afterwards the test checks that no answer reached
 * the screen and that echo is back on. The Terminal class owns both ends of the pseudo-terminal
 * for one case.
 */
#include "larkinctl/password_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Flushes first so that buffered prompt output reaches the file, then rewinds to read all that was
// written; the position is left at end of file.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::getc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(PasswordPrompt, ReadsOneLineWithoutAskingWhenInputIsNoTerminal) {
  // error is the expected Status message. The empty input ends before any line and is the only row
  // expected to fail; its password is not checked.
  struct Row {
    std::string input, password, error;
  } rows[] = {
      {"s3cret\n", "s3cret", ""},
      {"s3cret", "s3cret", ""},
      {"a b:c\nsecond line\n", "a b:c", ""},
      {"\n", "", ""},
      {"", "", "no password on standard input"},
  };
  for (const Row& row : rows) {
    std::FILE* in = std::tmpfile();
    std::FILE* prompt = std::tmpfile();
    std::fputs(row.input.c_str(), in);
    std::rewind(in);
    // A sentinel, so that a call that never assigns the password cannot pass the "\n" row, whose
    // expected password is empty.
    std::string password = "unset";
    EXPECT_EQ(readNewPassword(in, prompt, &password).message, row.error) << row.input;
    if (row.error.empty()) {
      EXPECT_EQ(password, row.password) << row.input;
    }
    // Input that is no terminal gets no prompt at all, so the prompt file must stay empty.
    EXPECT_EQ(contents(prompt), "") << row.input;
    std::fclose(in);
    std::fclose(prompt);
  }
}

// A pseudo-terminal: the program reads and prompts on its slave side, the
// test types and watches the screen on its master side.
class Terminal {
 public:
  // On any failed step the constructor returns with in_ and out_ still null, which isOpen reports.
  // O_NOCTTY keeps either side from becoming the test process's controlling terminal.
  Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    in_ = ::fdopen(slave, "r");
    // The dup gives the write stream its own descriptor, so the two FILEs can each be closed
    // without closing the other's descriptor.
    out_ = ::fdopen(::dup(slave), "w");
  }
  ~Terminal() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool isOpen() const { return in_ != nullptr && out_ != nullptr; }
  std::FILE* in() const { return in_; }
  std::FILE* out() const { return out_; }

  // Appends what the screen shows to `screen` until it holds `text`, for at
  // most ten seconds; false when the text never came.
  bool showUntil(std::string_view text, std::string* screen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen->find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd fd = {master_, POLLIN, 0};
      // The remaining milliseconds are recomputed on each pass, so several reads together stay
      // within the ten seconds; a timeout, a poll error or no time left all end in false.
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen->append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  void type(std::string_view keys) {
    // Bytes written to the master arrive on the slave as typed input, passed through the
    // terminal's line discipline.
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  bool isEchoOn() const {
    struct termios settings;
    return ::tcgetattr(::fileno(in_), &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

 private:
  int master_;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

TEST(PasswordPrompt, AsksTwiceOnATerminalWithoutEchoingAndRestoresIt) {
  struct Row {
    std::string first, second, error;
  } rows[] = {
      {"s3cret pw", "s3cret pw", ""},
      {"s3cret pw", "s3cret pv", "the two passwords differ"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first + " / " + row.second);
    Terminal terminal;
    ASSERT_TRUE(terminal.isOpen());
    ASSERT_TRUE(terminal.isEchoOn());
    std::string password;
    std::string error = "unset";
    // readNewPassword blocks on the slave until keys are typed, so it runs on its own thread while
    // this thread plays the operator.
    std::thread reader(
        [&] { error = readNewPassword(terminal.in(), terminal.out(), &password).message; });
    std::string screen;
    // Typing waits for each prompt: the echo is off before it appears.
    bool isAsked = terminal.showUntil("New password: ", &screen);
    if (isAsked) terminal.type(row.first + "\n");
    isAsked = isAsked && terminal.showUntil("Retype the new password: ", &screen);
    if (isAsked) terminal.type(row.second + "\n");
    // When a prompt never came, two line feeds are typed anyway so that the reader can return and
    // join does not hang.
    if (!isAsked) terminal.type("\n\n");
    reader.join();
    // Drains further output up to a line feed; whether it came is not checked.
    terminal.showUntil("\n", &screen);
    EXPECT_TRUE(isAsked) << screen;
    EXPECT_EQ(error, row.error);
    if (row.error.empty()) {
      EXPECT_EQ(password, row.first);
    }
    if (!row.first.empty()) {
      // With echo off, neither answer may appear on the screen. The check is skipped for the empty
      // row, where there is nothing to find.
      EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
    }
    // Echo must be back on after the call, whether it succeeded or failed.
    EXPECT_TRUE(terminal.isEchoOn());
  }
}

}  // namespace
