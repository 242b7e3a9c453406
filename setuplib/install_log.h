#ifndef SETUPLIB_INSTALL_LOG_H_
#define SETUPLIB_INSTALL_LOG_H_

#include <optional>
#include <string>

// Level words of log entries.
inline constexpr const char* FATAL = "Fatal";
inline constexpr const char* START = "Start";
inline constexpr const char* INFO = "Info";
inline constexpr const char* SUCCESS = "Success";
inline constexpr const char* WARNING = "Warning";
// The setup library's own log shares the words; only this one is exported.
inline constexpr const char* SETUP_LOG_FATAL = "Fatal";

// The install log of a process. There is one log per process: the first
// object that opens a path owns it, and every object writes to it until any
// object is destroyed. Each entry is appended by its own open-write-close, so
// a run that ends abruptly loses nothing already logged. Nothing here reports
// a failure: an unopenable log simply drops its entries.
class InstallLog {
 public:
  // Opens `path` for appending and writes one empty line that separates runs,
  // unless the path is null or a log is already open in this process.
  explicit InstallLog(const char* path);
  // Closes the log for the whole process.
  ~InstallLog();
  InstallLog(const InstallLog&) = delete;
  InstallLog& operator=(const InstallLog&) = delete;

  // Appends "[yy/mm/dd:HH:MM:SS] - " + header + message + "\n", where the
  // header is "[component] level ", "[component] " or "level " as each is
  // given. Entries of any length are written whole.
  void writeEntry(const char* level, const char* component, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // An INFO entry "Log starts <ctime without its line feed>".
  void logStart(const char* component);

  // True when this object opened the log.
  bool isOpened() const { return opened_; }

  // Path of the log in use, if any (for tests and diagnostics).
  static const std::optional<std::string>& logPath() { return _logFile; }

 private:
  static std::optional<std::string> _logFile;
  bool opened_ = false;
};

#endif  // SETUPLIB_INSTALL_LOG_H_
