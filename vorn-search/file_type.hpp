#pragma once
// The `type` filter of grep: a language or file-kind name turned into the
// extensions or exact file names it stands for.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::search {

class FileTypeFilter {
 public:
  // Known rows hold static lists; an unknown name is used both as an
  // extension and as an exact file name.
  static FileTypeFilter known(std::span<const std::string_view> extensions, std::span<const std::string_view> names);
  static FileTypeFilter custom(std::string text);

  bool matches(std::string_view path) const;
  bool is_custom() const { return custom_.has_value(); }
  const std::optional<std::string>& custom_text() const { return custom_; }
  std::span<const std::string_view> extensions() const { return extensions_; }
  std::span<const std::string_view> names() const { return names_; }

 private:
  std::span<const std::string_view> extensions_;
  std::span<const std::string_view> names_;
  std::optional<std::string> custom_;
};

// Absent or blank gives no filter; leading dots are dropped and the name lower-cased.
std::optional<FileTypeFilter> resolve_file_type_filter(const std::optional<std::string>& type);

}  // namespace vorn::search
