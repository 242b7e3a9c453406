/*
 * Generates the benchmark inputs as strings: install caches of numbered keys, configuration-like
 * templates with tokens in a chosen syntax, and the set of files writePeerInputs puts on disk for
 * the command-line peers. library_bench and the peer files call the same generators, so both sides
 * read the same bytes.
 */
#include "bench/inputs.h"

#include <fstream>

namespace {

std::string valueOf(std::size_t key, std::size_t length) {
  // The prefix carries the key; the alphabet is repeated until length is reached and then cut, so
  // key 12345 at length 16 gives "v12345-abcdefghi".
  std::string value = "v" + std::to_string(key) + "-";
  while (value.size() < length) value += "abcdefghijklmnopqrstuvwxyz/0123456789";
  value.resize(length);
  return value;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state after the flush tells whether every byte was accepted.
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string cacheText(std::size_t keys, std::size_t valueLength) {
  std::string text = "# generated install cache\n";
  // An estimate per key of the value plus the key name, '=' and the line feed.
  text.reserve(keys * (valueLength + 12));
  for (std::size_t k = 0; k < keys; ++k) {
    // Headers come before keys 100, 200 and so on but not before key 0, so the first hundred keys
    // stay in the general section and key 250 lands in [Section2].
    if (k % 100 == 0 && k != 0) text += "\n[Section" + std::to_string(k / 100) + "]\n";
    text += "Key" + std::to_string(k) + "=" + valueOf(k, valueLength) + "\n";
  }
  return text;
}

std::size_t keysForSize(std::size_t bytes, std::size_t valueLength) {
  // "KeyNNNNN=" and the line feed, plus the section headers' share.
  std::size_t perKey = valueLength + 11;
  // For 10000 bytes at length 150, 10000 / 161 gives 62 keys.
  std::size_t keys = bytes / perKey;
  // At least one key, so a size below one line still yields an entry.
  return keys == 0 ? 1 : keys;
}

const std::vector<std::pair<std::string, std::string>>& templateTokens() {
  static const std::vector<std::pair<std::string, std::string>> tokens = {
      {"INSTANCE_ROOT", "/opt/larkin/https-web01.example.com"},
      {"SERVER_ROOT", "/opt/larkin"},
      {"SERVER_NAME", "web01.example.com"},
      {"SERVER_ID", "https-web01"},
      {"SERVER_PORT", "8080"},
      {"SERVER_USER", "www-data"},
      {"DOC_ROOT", "/var/www/html"},
      {"JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"},
  };
  return tokens;
}

std::string templateText(std::size_t bytes, const std::string& open, const std::string& close) {
  const auto& tokens = templateTokens();
  auto token = [&](std::size_t i) { return open + tokens[i % tokens.size()].first + close; };
  std::string text;
  text.reserve(bytes + 256);
  // The loop stops at the first line that reaches bytes, so the text is longer than asked by less
  // than one line.
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    switch (line % 4) {
      case 0:
        text += "NameTrans fn=\"pfx2dir\" from=\"/manual\" dir=\"" + token(line) + "/manual\"\n";
        break;
      case 1:
        text += "# plain configuration text without any token in it, copied as it is\n";
        break;
      case 2:
        text += "Service fn=\"send-cgi\" user=\"" + token(line) + "\" root=\"" + token(line + 3) +
                "/cgi-bin\"\n";
        break;
      default:
        text += "Init fn=\"load-modules\" shlib=\"" + token(line) + "/lib/" + open + "UNKNOWN" +
                close + ".so\"\n";
        break;
    }
  }
  return text;
}

bool writePeerInputs(const std::string& dir) {
  bool ok = true;
  // Once ok is false, && skips the later calls, so no further text is generated or written.
  for (std::size_t keys : {1000, 10000, 100000}) {
    ok = ok && writeFile(dir + "/keys-" + std::to_string(keys) + ".inf", cacheText(keys, kShortValue));
  }
  for (std::size_t bytes : {10000, 100000, 1000000, 10000000}) {
    ok = ok && writeFile(dir + "/size-" + std::to_string(bytes) + ".inf",
                         cacheText(keysForSize(bytes, kLongValue), kLongValue));
  }
  const std::size_t templateBytes = 50000000;
  // The envsubst template is the same text, line for line, with "${NAME}"
  // in place of each "%%%NAME%%%".
  std::string tpl = templateText(templateBytes, "%%%", "%%%");
  std::string env;
  env.reserve(tpl.size());
  bool inToken = false;
  // Each "%%%" alternately opens and closes a token, so %%%DOC_ROOT%%% becomes ${DOC_ROOT}; text
  // between markers is copied as it is.
  for (std::size_t at = 0;;) {
    std::size_t next = tpl.find("%%%", at);
    env.append(tpl, at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    env += inToken ? "}" : "${";
    inToken = !inToken;
    at = next + 3;
  }
  ok = ok && writeFile(dir + "/template.tpl", tpl) && writeFile(dir + "/template.env", env);
  std::string sed;
  std::string pairs;
  std::string args;
  for (const auto& [name, value] : templateTokens()) {
    // '|' delimits the substitution because the values contain '/'.
    sed += "s|%%%" + name + "%%%|" + value + "|g\n";
    pairs += name + "=" + value + "\n";
    args += name + "=" + value + "\n";
  }
  ok = ok && writeFile(dir + "/tokens.sed", sed) && writeFile(dir + "/tokens.env", pairs) &&
       writeFile(dir + "/tokens.args", args);
  std::string data(100u << 20, '\0');
  // The same fill BM_Sha1 uses, so the in-memory figure and the command-line peer hash the same
  // bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  ok = ok && writeFile(dir + "/sha1.bin", data);
  return ok;
}
