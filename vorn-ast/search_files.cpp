/*
 * Turns a path and an optional glob into a sorted list of files and gives each a language.
 * resolve_search_files makes the path absolute, then either returns the one named file or filters
 * a cached directory scan; filter_files_by_language can thin the list, and group_files_by_language
 * pairs its files with languages or error texts. The entries are views into the scan or the pair
 * of names that the list holds, and the groups point at the list's entries, so the list must
 * outlive both and stay unchanged once grouped.
 */
#include "vorn-ast/search_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/glob_util.hpp"

namespace vorn::ast {
namespace {

base::Result<std::string> current_dir() {
  std::string cwd(PATH_MAX, '\0');
  // A working directory can be longer than PATH_MAX; ERANGE means the buffer was too small, so it
  // doubles until the path fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::fail("Failed to resolve cwd: " + base::os_error_text(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd;
}

// On failure the path comes back unchanged, so that the stat in resolve_search_files reports the
// reason. A path with an embedded NUL is not resolved, since the C call would read it only up to
// that NUL and could find some other file.
std::string canonical_or(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

// Keeps, in entry order, the files of a scan that the options select.
base::Result<std::vector<SearchFile>> select_files(const search::ScanList& entries,
                                                   const std::optional<search::GlobMatcher>& glob,
                                                   bool include_node_modules, const base::AbortToken& token) {
  std::vector<SearchFile> kept;
  for (const search::ScanEntry& e : entries) {
    if (auto st = token.check(); !st) return base::err(std::move(st).error());
    if (e.kind != 1) continue;
    // On this system "\" is an ordinary character of a name, never a separator: the path is
    // shown and opened as it is.
    const std::string& display = e.rel_path;
    if (search::path_has_component(display, ".git")) continue;
    if (!include_node_modules && search::path_has_component(display, "node_modules")) continue;
    if (glob && !glob->matches(display)) continue;
    kept.push_back(SearchFile{std::string_view(e.disk_path()), std::string_view(display)});
  }
  return kept;
}

// Only the last component counts, so the name below the root is enough.
std::optional<SourceLanguage> language_of(const SearchFile& f) { return SourceLanguage::from_path(f.rel); }

// Extensions that several languages claim: a C header is C, C++ or Objective-C.
bool extension_fits(SourceLanguage lang, const SearchFile& f) {
  // For cpp, `a.h` is inferred as C and accepted because of its `.h`, but `a.c` is refused.
  auto inferred = language_of(f);
  if (inferred && inferred->value() == lang.value()) return true;
  if (inferred && inferred->value() == SourceLanguage::C &&
      (lang.value() == SourceLanguage::Cpp || lang.value() == SourceLanguage::Objc)) {
    return f.rel.ends_with(".h");
  }
  return false;
}

}  // namespace

std::string status_text(const base::Failure& failure) { return "GenericFailure, " + failure.message; }

std::optional<std::string> trimmed_lang(const std::optional<std::string>& lang) {
  if (!lang) return std::nullopt;
  std::string_view t = base::utf8::trim_white_space(*lang);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

base::Failure unknown_extension_error(std::string_view path) {
  return base::Failure{"Unable to infer language from file extension: " + std::string(path) +
                       ". Specify `lang` explicitly."};
}

base::Result<SearchFileList> resolve_search_files(const std::optional<std::string>& path,
                                                  const std::optional<std::string>& glob,
                                                  const base::AbortToken& token, search::FsScanCache& cache) {
  std::string text(base::utf8::trim_white_space(path ? std::string_view(*path) : std::string_view(".")));
  std::string joined;
  if (!text.empty() && text[0] == '/') {
    joined = text;
  } else {
    auto cwd = current_dir();
    if (!cwd) return base::err(std::move(cwd).error());
    joined = std::move(*cwd);
    if (!text.empty()) {
      if (joined.back() != '/') joined += '/';
      joined += text;
    }
  }
  std::string root = canonical_or(joined);
  struct stat st;
  // Must precede stat, which would see only the part before the NUL.
  if (root.find('\0') != std::string::npos) return base::fail("Path not found: " + base::os_error_text(EINVAL));
  if (::stat(root.c_str(), &st) != 0) return base::fail("Path not found: " + base::os_error_text(errno));

  SearchFileList list;
  if (S_ISREG(st.st_mode)) {
    size_t slash = root.rfind('/');
    std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    // `/a/b.ts` splits into `/a` and `b.ts`; for `/b.ts` the part before the slash is empty, so
    // the directory is given as `/`.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
    // validate yields a value only for bad UTF-8. A name that fails is shown as the whole path,
    // lossily decoded, while `rel` keeps the raw bytes for opening the file.
    bool plain = !name.empty() && name != "." && name != ".." && !base::utf8::validate(name);
    list.root = dir;
    list.single_file = true;
    std::string display = plain ? name : base::utf8::decode_lossy(root);
    // The views need strings that stay put: behind a shared pointer they keep their address when
    // the list is moved or copied, which short strings held directly in the list would not.
    auto names = std::make_shared<const std::array<std::string, 2>>(std::array<std::string, 2>{std::move(name), std::move(display)});
    list.files.push_back(SearchFile{(*names)[0], (*names)[1]});
    list.single_names = std::move(names);
    return list;
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("Search path must be a file or directory: " + root);

  std::optional<search::GlobMatcher> matcher;
  if (glob) {
    std::string_view pattern = base::utf8::trim_white_space(*glob);
    if (!pattern.empty()) {
      auto built = search::build_glob_matcher(pattern, false);
      if (!built) return base::err(std::move(built).error());
      matcher = std::move(*built);
    }
  }
  // A glob that mentions node_modules lifts both barriers: the scan's skip flag and the check in
  // select_files.
  const bool include_node_modules = glob && glob->find("node_modules") != std::string::npos;
  search::ScanFlags flags;
  flags.include_hidden = true;
  flags.use_gitignore = true;
  flags.skip_node_modules = !include_node_modules;
  flags.follow_links = false;
  flags.collect_metadata = false;

  auto outcome = cache.get_or_scan(root, flags, token);
  if (!outcome) return base::err(std::move(outcome).error());
  list.scan = outcome->entries;
  auto kept = select_files(*list.scan, matcher, include_node_modules, token);
  if (!kept) return base::err(std::move(kept).error());
  // An empty result from an old cached scan may only mean that the files are newer than it, so one
  // fresh scan is made. Age 0 is left out even when the recheck limit is 0, which avoids scanning
  // twice in a row.
  if (kept->empty() && outcome->age_ms > 0 && outcome->age_ms >= cache.empty_recheck_ms()) {
    auto fresh = cache.rescan(root, flags, true, token);
    if (!fresh) return base::err(std::move(fresh).error());
    // The old scan can be let go here because `kept` is empty and holds no view into it.
    list.scan = std::move(*fresh);
    kept = select_files(*list.scan, matcher, include_node_modules, token);
    if (!kept) return base::err(std::move(kept).error());
  }
  auto by_display = [](const SearchFile& a, const SearchFile& b) { return a.display < b.display; };
  if (!std::is_sorted(kept->begin(), kept->end(), by_display)) std::stable_sort(kept->begin(), kept->end(), by_display);
  list.root = std::move(root);
  list.files = std::move(*kept);
  return list;
}

void filter_files_by_language(SearchFileList& list, const std::optional<SourceLanguage>& lang) {
  // Without a language even a single file is dropped when none can be inferred.
  if (lang && list.single_file) return;
  std::erase_if(list.files, [&](const SearchFile& f) {
    if (lang) return !extension_fits(*lang, f);
    return !language_of(f).has_value();
  });
}

base::Result<LanguageGrouping> group_files_by_language(const SearchFileList& list,
                                                       const std::optional<std::string>& lang,
                                                       const base::AbortToken& token) {
  LanguageGrouping out;
  out.files.reserve(list.files.size());
  auto note_in_use = [&](SourceLanguage l) {
    for (SourceLanguage u : out.in_use) {
      if (u.value() == l.value()) return;
    }
    out.in_use.push_back(l);
  };
  std::optional<SourceLanguage> given;
  if (lang) given = SourceLanguage::from_name(*lang);
  for (const SearchFile& f : list.files) {
    if (auto st = token.check(); !st) return base::err(std::move(st).error());
    GroupedFile g{&f, std::nullopt, {}};
    if (lang) {
      // An unknown name does not fail the call; each file gets the same error text instead.
      if (given) g.lang = given;
      else g.error = status_text(unsupported_language_error(*lang));
    } else {
      g.lang = language_of(f);
      if (!g.lang) g.error = status_text(unknown_extension_error(list.absolute(f)));
    }
    if (g.lang) note_in_use(*g.lang);
    out.files.push_back(std::move(g));
  }
  return out;
}

}  // namespace vorn::ast
