#include "builder/token_replacer.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// getline()'s buffer, which every call may move; freed once at the end.
struct LineBuffer {
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }

  char* data = nullptr;
  std::size_t capacity = 0;
};

// fopen(path, "w"), except that a link at the path is refused (ELOOP) rather
// than followed: the target may lie in a tree another account can write to.
std::FILE* openTarget(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

TokenReplacer::TokenReplacer(std::optional<std::string> templatePath,
                             std::optional<std::string> targetPath)
    : targetPath_(std::move(targetPath)), templatePath_(std::move(templatePath)) {}

TokenReplacer::~TokenReplacer() = default;

void TokenReplacer::addToken(std::optional<std::string_view> name, std::string_view value) {
  if (static_cast<int>(tokens_.size()) >= kMaxTokens) {
    throw TokenError(
        "Exceeded token limit.  Change the source and rebuild.  Limit == " +
        std::to_string(kMaxTokens) + " name-value pairs");
  }
  if (!name) throw TokenError("The token name is NULL");
  tokens_.emplace_back(std::string(*name), std::string(value));
}

void TokenReplacer::setDelimiter(std::optional<std::string_view> delimiter) {
  if (!delimiter || delimiter->empty()) throw TokenError("Null or empty delimiter.");
  delimiter_ = std::string(*delimiter);
}

void TokenReplacer::dumpTokens() const {
  std::string text = "***** Token Dump ******\n";
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    text += "[" + std::to_string(i) + "]: " + tokens_[i].first + ", " + tokens_[i].second + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

const std::string* TokenReplacer::findValue(std::string_view name) const {
  for (const auto& [tokenName, value] : tokens_) {
    if (tokenName == name) return &value;
  }
  return nullptr;
}

void TokenReplacer::replaceLine(std::string_view line, std::string& out) const {
  const std::size_t d = delimiter_.size();
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::string_view rest = line.substr(pos);
    std::size_t first = rest.find(delimiter_);
    // A token needs both delimiters and at least one character after the
    // first; without that room the rest is plain text.
    if (first == std::string_view::npos || first + 2 * d + 1 > rest.size()) {
      out += rest;
      return;
    }
    std::size_t second = rest.find(delimiter_, first + d);
    if (second == std::string_view::npos) {
      out += rest;
      return;
    }
    std::size_t end = second + d;
    std::string_view name = rest.substr(first + d, second - first - d);
    const std::string* value = name.empty() ? nullptr : findValue(name);
    if (value != nullptr) {
      out += rest.substr(0, first);
      out += *value;
    } else {
      out += rest.substr(0, end);
    }
    // Scanning resumes after the closing delimiter, so it never opens the
    // next token.
    pos += end;
  }
}

void TokenReplacer::replaceTokens() {
  if (!templatePath_) throw TokenError("NULL Template Filename: ");
  if (!targetPath_) throw TokenError("NULL Target Filename: ");

  // Both opens come first: a missing template must still leave the target
  // created empty (or truncated).
  template_.reset(std::fopen(templatePath_->c_str(), "r"));
  target_.reset(openTarget(*targetPath_));
  if (!template_) throw TokenError("Couldn't open template file for reading: " + *templatePath_);
  if (!target_) throw TokenError("Couldn't open target file for writing: " + *targetPath_);

  LineBuffer line;
  std::string out;
  for (;;) {
    ssize_t length = ::getline(&line.data, &line.capacity, template_.get());
    if (length < 0) break;
    out.clear();
    replaceLine(std::string_view(line.data, static_cast<std::size_t>(length)), out);
    if (std::fwrite(out.data(), 1, out.size(), target_.get()) != out.size()) {
      throw TokenError("Couldn't write target file: " + *targetPath_);
    }
  }
  if (std::ferror(template_.get())) {
    throw TokenError("Couldn't read template file: " + *templatePath_);
  }
  if (std::fflush(target_.get()) != 0) {
    throw TokenError("Couldn't write target file: " + *targetPath_);
  }
}
