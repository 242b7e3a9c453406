#ifndef BUILDER_TOKEN_REPLACER_H_
#define BUILDER_TOKEN_REPLACER_H_

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What TokenReplacer throws; what() is the whole message. Callers catch it at
// once and turn it into their own error text.
struct TokenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns one template file into one target file, replacing every token, the
// delimiter, a name and the delimiter again ("%%%INSTANCE_ROOT%%%"), by the
// value added under that name. Unknown tokens and everything outside tokens
// are copied byte for byte; values are written as they are, never searched
// again. Lines of any length are handled whole. Sets no file modes.
//
// Use: construct with both paths, addToken() each pair, replaceTokens() once,
// destroy. Every failure throws a TokenError.
class TokenReplacer {
 public:
  static constexpr const char* DEFAULT_TOKEN_DELIMITER = "%%%";
  static constexpr int kMaxTokens = 100;

  // Stores the paths and opens nothing. An absent path is reported by
  // replaceTokens().
  TokenReplacer(std::optional<std::string> templatePath, std::optional<std::string> targetPath);
  // Closes the target and then the template, where open.
  ~TokenReplacer();
  TokenReplacer(const TokenReplacer&) = delete;
  TokenReplacer& operator=(const TokenReplacer&) = delete;

  // Appends a pair; a name already present is appended again but lookups
  // find the first. Throws "Exceeded token limit.  Change the source and
  // rebuild.  Limit == 100 name-value pairs" when 100 pairs are held, else
  // "The token name is NULL" for an absent name; pairs added before stay.
  void addToken(std::optional<std::string_view> name, std::string_view value);

  // Creates or truncates the target and writes the template into it with the
  // tokens replaced. A target that is a symbolic link is not opened (nothing
  // is written through it). Both files are opened before either open is
  // checked, so a missing template still leaves an empty target. Throws "NULL Template
  // Filename: ", "NULL Target Filename: ", "Couldn't open template file for
  // reading: <template>", "Couldn't open target file for writing: <target>",
  // and when the files cannot be read or written through, "Couldn't read
  // template file: <template>" or "Couldn't write target file: <target>".
  // The files stay open until destruction.
  void replaceTokens();

  // Throws "Null or empty delimiter." for an absent or empty delimiter.
  void setDelimiter(std::optional<std::string_view> delimiter);
  const std::string& getDelimiter() const { return delimiter_; }

  // Prints "***** Token Dump ******" and one line "[i]: name, value" per pair
  // to standard output.
  void dumpTokens() const;

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  using File = std::unique_ptr<std::FILE, FileCloser>;

  // Value of the first pair named `name`, or null.
  const std::string* findValue(std::string_view name) const;
  // Appends `line` to `out` with its tokens replaced.
  void replaceLine(std::string_view line, std::string& out) const;

  std::string delimiter_ = DEFAULT_TOKEN_DELIMITER;
  std::optional<std::string> targetPath_;
  std::optional<std::string> templatePath_;
  std::vector<std::pair<std::string, std::string>> tokens_;
  // Declared so that the target is closed first.
  File template_;
  File target_;
};

#endif  // BUILDER_TOKEN_REPLACER_H_
