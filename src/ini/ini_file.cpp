#include "ini/ini_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "ini/text_rules.hpp"

namespace tarn::ini {

// ---- document -------------------------------------------------------------

Key& Section::GetKey(std::string_view name) {
  auto it = keys_.find(name);
  if (it == keys_.end()) it = keys_.try_emplace(std::string(name), *this, std::string(name)).first;
  return it->second;
}

const Key* Section::FindKey(std::string_view name) const {
  auto it = keys_.find(name);
  return it == keys_.end() ? nullptr : &it->second;
}

std::vector<std::string> Section::KeyNames() const {
  std::vector<std::string> names;
  names.reserve(keys_.size());
  for (const auto& [name, key] : keys_) names.push_back(name);
  return names;
}

File::File() { GetSection(kDefaultSection); }

File::File(File&& other) noexcept : sections_(std::move(other.sections_)) { AdoptSections(); }

File& File::operator=(File&& other) noexcept {
  sections_ = std::move(other.sections_);
  AdoptSections();
  return *this;
}

// Map nodes keep their addresses when the map moves; only the sections'
// pointer back to their document needs to follow.
void File::AdoptSections() {
  for (auto& [name, section] : sections_) section.file_ = this;
}

Section& File::GetSection(std::string_view name) {
  auto it = sections_.find(name);
  if (it == sections_.end()) it = sections_.try_emplace(std::string(name), *this, std::string(name)).first;
  return it->second;
}

const Section* File::FindSection(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

// ---- substitution ---------------------------------------------------------

namespace {

struct Reference {
  std::size_t start = 0;
  std::size_t size = 0;
};

// The leftmost "%(" name ")s", the name being one or more bytes other than
// ")". One pass: the first ")" at or after a candidate's name decides it.
std::optional<Reference> FindReference(std::string_view value) {
  std::size_t close = 0;
  bool haveClose = false;
  for (std::size_t i = value.find("%("); i != std::string_view::npos; i = value.find("%(", i + 1)) {
    const std::size_t nameStart = i + 2;
    if (!haveClose || close < nameStart) {
      close = value.find(')', nameStart);
      haveClose = true;
      if (close == std::string_view::npos) return std::nullopt;
    }
    if (close > nameStart && close + 1 < value.size() && value[close + 1] == 's') {
      return Reference{i, close + 2 - i};
    }
  }
  return std::nullopt;
}

// Replaces every occurrence of `from` (which cannot overlap itself) by `to`,
// unless that would grow `value` beyond kMaxSubstitutedSize.
bool ReplaceAll(std::string& value, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (std::size_t p = value.find(from); p != std::string::npos; p = value.find(from, p + from.size())) ++count;
  if (count == 0) return true;
  if (to.size() > from.size()) {
    const std::size_t growth = to.size() - from.size();
    const std::size_t room = value.size() >= kMaxSubstitutedSize ? 0 : kMaxSubstitutedSize - value.size();
    if (growth > room / count) return false;
  }
  std::string out;
  out.reserve(value.size() + count * to.size());
  std::size_t last = 0;
  for (std::size_t p = value.find(from); p != std::string::npos; p = value.find(from, p + from.size())) {
    out.append(value, last, p - last);
    out.append(to);
    last = p + from.size();
  }
  out.append(value, last);
  value = std::move(out);
  return true;
}

constexpr int kMaxSubstitutionPasses = 99;

}  // namespace

std::string Key::String() const {
  std::string value = value_;
  if (value.find('%') == std::string::npos) return value;
  const Section* defaults = section_->file_->FindSection(kDefaultSection);
  for (int pass = 0; pass < kMaxSubstitutionPasses; ++pass) {
    const auto ref = FindReference(value);
    if (!ref) break;
    const std::string refText = value.substr(ref->start, ref->size);
    const std::string_view name = std::string_view(refText).substr(2, refText.size() - 4);
    const Key* found = section_->FindKey(name);
    // A key never stands in for itself: it refers to the DEFAULT key of its name.
    if (found == nullptr || found == this) {
      found = defaults == nullptr ? nullptr : defaults->FindKey(name);
      if (found == nullptr) break;
    }
    if (!ReplaceAll(value, refText, found->value_)) break;
  }
  return value;
}

ParsedInt64 Key::Int64() const { return ParseInt64(String()); }

// ---- parser ---------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  // Fills `file`; returns the message of the first syntax error, if any.
  std::optional<std::string> Run(File& file);

 private:
  // The next line with its line feed; at the end of the data, the rest
  // without one (possibly empty), and from then on the empty text.
  std::string_view NextLine();
  bool ReadKeyName(std::string_view line, std::string& name, std::size_t& offset, std::string& error);
  bool ReadValue(std::string_view rest, std::string& value, std::string& error);
  bool ReadQuotedLines(std::string_view opening, std::string_view quote, std::string& value, std::string& error);
  std::string ReadContinuedLines(std::string_view head);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

std::string_view Parser::NextLine() {
  const std::size_t nl = data_.find('\n', pos_);
  const std::size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
  if (nl == std::string_view::npos) eof_ = true;
  const std::string_view line = data_.substr(pos_, end - pos_);
  pos_ = end;
  return line;
}

std::optional<std::string> Parser::Run(File& file) {
  // The byte-order marks of UTF-8 and of either UTF-16 are skipped; the
  // rest is read as bytes all the same.
  if (data_.starts_with("\xEF\xBB\xBF")) {
    pos_ = 3;
  } else if (data_.starts_with("\xFE\xFF") || data_.starts_with("\xFF\xFE")) {
    pos_ = 2;
  }

  Section* section = &file.GetSection(kDefaultSection);
  int counter = 1;
  std::string error;
  while (!eof_) {
    const std::string_view line = TrimLeft(NextLine());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) return "unclosed section: " + std::string(line);
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return std::string("empty section name");
      section = &file.GetSection(name);
      counter = 1;
      continue;
    }

    std::string name;
    std::size_t offset = 0;
    if (!ReadKeyName(line, name, offset, error)) return error;
    if (name == "-") {
      // Built in place: g++ 12 warns (-Wrestrict) on the "#" + text temporary.
      name.assign(1, '#');
      name += std::to_string(counter++);
    }
    std::string value;
    if (!ReadValue(line.substr(offset), value, error)) return error;
    if (name.empty()) return std::string("error creating new key: empty key name");
    section->GetKey(name).value_ = std::move(value);
  }
  return std::nullopt;
}

bool Parser::ReadKeyName(std::string_view line, std::string& name, std::size_t& offset, std::string& error) {
  std::string_view quote;
  if (line[0] == '"') {
    quote = (line.size() > 6 && line.starts_with("\"\"\"")) ? "\"\"\"" : "\"";
  } else if (line[0] == '`') {
    quote = "`";
  }

  std::size_t nameStart = 0;
  std::size_t nameEnd = 0;
  std::size_t searchFrom = 0;
  if (!quote.empty()) {
    const std::size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) {
      error = "missing closing key quote: " + std::string(line);
      return false;
    }
    nameStart = quote.size();
    nameEnd = close;
    searchFrom = close + quote.size();
  }
  const std::size_t delim = line.find_first_of("=:", searchFrom);
  if (delim == std::string_view::npos) {
    error = "key-value delimiter not found: " + std::string(line);
    return false;
  }
  if (quote.empty()) nameEnd = delim;
  name = std::string(Trim(line.substr(nameStart, nameEnd - nameStart)));
  offset = delim + 1;
  return true;
}

bool Parser::ReadValue(std::string_view rest, std::string& value, std::string& error) {
  const std::string_view v = TrimLeft(rest);
  if (v.empty()) {
    value.clear();
    return true;
  }

  std::string_view quote;
  if (v.starts_with("\"\"\"")) {
    quote = "\"\"\"";
  } else if (v[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    const std::string_view inner = v.substr(quote.size());
    const std::size_t close = inner.rfind(quote);
    if (close != std::string_view::npos) {
      value = std::string(inner.substr(0, close));
      return true;
    }
    return ReadQuotedLines(v, quote, value, error);
  }

  std::string_view t = Trim(v);
  if (t.back() == '\\') {
    value = ReadContinuedLines(t.substr(0, t.size() - 1));
    return true;
  }
  if (const std::size_t c = t.find_first_of("#;"); c != std::string_view::npos) t = TrimRight(t.substr(0, c));
  for (char q : {'\'', '"'}) {
    if (t.size() >= 2 && t.front() == q && t.back() == q &&
        t.substr(1, t.size() - 2).find(q) == std::string_view::npos) {
      t = t.substr(1, t.size() - 2);
      break;
    }
  }
  value = std::string(t);
  return true;
}

// A quoted value left open on its first line runs, line breaks and all, to
// the last quote on the first later line that holds one.
bool Parser::ReadQuotedLines(std::string_view opening, std::string_view quote, std::string& value, std::string& error) {
  value = std::string(opening.substr(quote.size()));
  for (;;) {
    const std::string_view next = NextLine();
    if (const std::size_t close = next.rfind(quote); close != std::string_view::npos) {
      value.append(next.substr(0, close));
      return true;
    }
    value.append(next);
    if (eof_) {
      error = "missing closing key quote from " + QuoteText(opening) + " to " + QuoteText(next);
      return false;
    }
  }
}

// A trailing backslash joins the next line, trimmed, whatever it holds; a
// blank line or the end of the data ends the value.
std::string Parser::ReadContinuedLines(std::string_view head) {
  std::string value(head);
  for (;;) {
    const std::string_view next = Trim(NextLine());
    if (next.empty()) break;
    value.append(next);
    if (value.back() != '\\') break;
    value.pop_back();
  }
  return value;
}

// ---- entry points ---------------------------------------------------------

LoadResult LoadBytes(std::string_view bytes) {
  LoadResult result;
  File file;
  if (auto error = Parser(bytes).Run(file)) {
    result.error = std::move(*error);
    return result;
  }
  result.file.emplace(std::move(file));
  return result;
}

namespace {

// The system's description of an errno value, in lower case.
std::string Reason(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

LoadResult LoadFile(const std::string& path) {
  LoadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = "open " + path + ": " + Reason(errno);
    return result;
  }
  std::string bytes;
  char buf[65536];
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The first read is the one that looks for a byte-order mark.
      result.error = std::string(first ? "BOM: " : "") + "read " + path + ": " + Reason(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    first = false;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return LoadBytes(bytes);
}

}  // namespace tarn::ini
