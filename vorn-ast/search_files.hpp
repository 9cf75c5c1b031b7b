#pragma once
// The files a structural search or rewrite works on: `path` and `glob` turned into a sorted list
// of regular files from the shared scan cache, then paired with their languages.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-ast/language.hpp"
#include "vorn-search/fs_cache.hpp"

namespace vorn::ast {

// The names point into the list's scan (or its own copy of a single file's names), which the
// list keeps: a search of thousands of files holds no second copy of their paths.
struct SearchFile {
  std::string_view rel;      // the name below the list's root, as the file system knows it
  std::string_view display;  // shown in results: relative to the searched directory, or the file's name
};

struct SearchFileList {
  // The directory every `rel` is below: the searched directory, or the searched file's own.
  std::string root;
  bool single_file = false;
  std::vector<SearchFile> files;  // sorted by display path, byte order
  // What the names point into.
  search::SharedScan scan;
  std::shared_ptr<const std::array<std::string, 2>> single_names;

  std::string absolute(const SearchFile& f) const {
    std::string out = root;
    if (out != "/") out += '/';
    out += f.rel;
    return out;
  }
};

// Resolves `path` (default: the working directory) and lists its candidate files: hidden files
// included, ignore files honoured, ".git" left out, "node_modules" only when `glob` names it,
// symbolic links left out.
base::Result<SearchFileList> resolve_search_files(const std::optional<std::string>& path,
                                                  const std::optional<std::string>& glob,
                                                  const base::AbortToken& token,
                                                  search::FsScanCache& cache = search::FsScanCache::global());

// Without a language, drops the files whose language cannot be inferred. With a known language,
// keeps in a directory search only the files whose extension maps to it (a header ".h" also
// counts for cpp and objc), so an edit for typescript never touches package.json; a single named
// file is kept whatever its name.
void filter_files_by_language(SearchFileList& list, const std::optional<SourceLanguage>& lang);

struct GroupedFile {
  const SearchFile* file;
  std::optional<SourceLanguage> lang;
  std::string error;  // "GenericFailure, <message>" when `lang` is absent
};

struct LanguageGrouping {
  std::vector<GroupedFile> files;
  std::vector<SourceLanguage> in_use;  // each language once, in order of first use
};

// `lang` is already trimmed; absent when not given.
base::Result<LanguageGrouping> group_files_by_language(const SearchFileList& list,
                                                       const std::optional<std::string>& lang,
                                                       const base::AbortToken& token);

base::Failure unknown_extension_error(std::string_view path);

// A failure as a structural search lists it among its problems.
std::string status_text(const base::Failure& failure);

// `lang` without surrounding white space; absent when nothing is left.
std::optional<std::string> trimmed_lang(const std::optional<std::string>& lang);

}  // namespace vorn::ast
