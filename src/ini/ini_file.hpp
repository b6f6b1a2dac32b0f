// The INI reader: parses a file or a byte buffer into sections of keys and
// reads values after %(name)s substitution. It knows nothing of any
// program's keys; callers look up what they need.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/number_syntax.hpp"

namespace tarn::ini {

class File;
class Section;

// Keys that stand before the first header, and the fallback of substitution.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

// A substitution pass that would grow a value beyond this many bytes is not
// made: the value stops there with its references left as they stand.
inline constexpr std::size_t kMaxSubstitutedSize = std::size_t{1} << 20;

class Key {
 public:
  Key(const Section& section, std::string name) : section_(&section), name_(std::move(name)) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::string& Name() const { return name_; }
  // The value as the file gives it, before substitution.
  const std::string& RawValue() const { return value_; }
  // The value after substitution.
  std::string String() const;
  // The value after substitution, in the number syntax; 0 when it breaks it.
  ParsedInt64 Int64() const;

 private:
  friend class Parser;
  const Section* section_;
  std::string name_;
  std::string value_;
};

class Section {
 public:
  Section(const File& file, std::string name) : file_(&file), name_(std::move(name)) {}
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  const std::string& Name() const { return name_; }
  // The key of that name; a missing key is created with the empty value.
  Key& GetKey(std::string_view name);
  // The key of that name, or null; never creates.
  const Key* FindKey(std::string_view name) const;
  // The names of the keys this section holds, in name order.
  std::vector<std::string> KeyNames() const;

 private:
  friend class File;
  friend class Key;
  friend class Parser;
  const File* file_;
  std::string name_;
  std::map<std::string, Key, std::less<>> keys_;
};

class File {
 public:
  File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The section of that name; a missing section is created empty.
  Section& GetSection(std::string_view name);
  // The section of that name, or null; never creates.
  const Section* FindSection(std::string_view name) const;

 private:
  void AdoptSections();
  std::map<std::string, Section, std::less<>> sections_;
};

// Either a parsed document or the text of the failure, ready to print.
struct LoadResult {
  std::optional<File> file;
  std::string error;

  explicit operator bool() const { return file.has_value(); }
};

// Parses `bytes` as a whole INI file. Any input gives a document or a
// message, in time and memory in proportion to its size.
LoadResult LoadBytes(std::string_view bytes);

// Reads the file at `path` and parses it; open and read failures are
// reported as "open PATH: reason", "BOM: read PATH: reason" (first read) or
// "read PATH: reason", the reason in lower case.
LoadResult LoadFile(const std::string& path);

}  // namespace tarn::ini
