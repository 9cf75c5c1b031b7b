/*
 * Finds commands along PATH and keeps the shell's own idea of its current directory. A command
 * lookup brings the location cache in line with PATH, asks the cache, and walks the PATH
 * directories only on a miss; command-name completion starts from the same PATH text. Candidates
 * are tested at their place under the interpreter's working directory, while the path handed back
 * keeps its readable form. Changing that directory replaces the interpreter's name for it, the
 * descriptor held for it, and the PWD and OLDPWD variables, in an order that leaves everything as
 * it was when PWD cannot be assigned.
 */
#include "tolv-core/command_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/sys/unix/users.hpp"

namespace tolv {

std::optional<std::string> ProgramLocationCache::get(std::string_view name) const {
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  return it->second.path;
}

std::optional<std::string> ProgramLocationCache::use(std::string_view name) {
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  ++it->second.hits;
  return it->second.path;
}

void ProgramLocationCache::set(std::string name, std::string path, uint32_t hits) {
  auto [it, added] = map_.try_emplace(std::move(name));
  // Only a new name draws a number, so setting a known name again replaces its path and hit count
  // but not its age in listing().
  if (added) it->second.added = next_added_++;
  it->second.path = std::move(path);
  it->second.hits = hits;
  ever_held_ = true;
}

bool ProgramLocationCache::remove(std::string_view name) { return map_.erase(std::string(name)) > 0; }

std::unordered_map<std::string, std::string> ProgramLocationCache::entries() const {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [name, e] : map_) out.emplace(name, e.path);
  return out;
}

std::vector<ProgramLocationCache::Listed> ProgramLocationCache::listing() const {
  // The low byte of the hash picks the bucket: "a" lands in 126 and "b" in 125, so "b" is listed
  // before "a".
  auto bucket = [](const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
      h *= 16777619u;
      h ^= c;
    }
    return h & 255u;
  };
  std::vector<std::pair<std::pair<uint32_t, uint64_t>, Listed>> keyed;
  keyed.reserve(map_.size());
  // Inverting the insertion number makes the ascending sort put the newest entry of a bucket
  // first.
  for (const auto& [name, e] : map_) keyed.push_back({{bucket(name), ~e.added}, Listed{name, e.path, e.hits}});
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Listed> out;
  out.reserve(keyed.size());
  for (auto& [key, l] : keyed) out.push_back(std::move(l));
  return out;
}

std::optional<std::string> is_executable_file(std::string_view path) {
  // c_str() would end at the NUL, and access() would then test a shorter path than the one asked
  // for.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p(path);
  if (::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

namespace {

bool path_is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> candidate_paths_in_dirs(const std::vector<std::string>& dirs, std::string_view name,
                                                   std::string_view working_dir) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    // An empty entry means the current directory, which is the interpreter's.
    std::string shown = dir.empty() ? join_path(".", name) : join_path(dir, name);
    std::string checked = absolute_path(working_dir, shown);
    // access(X_OK) also accepts a directory that may be searched, so directories have to be passed
    // over before that test.
    if (path_is_directory(checked)) continue;
    if (is_executable_file(checked)) return shown;
  }
  return std::nullopt;
}

std::optional<std::string> unexecutable_file_in_dirs(const std::vector<std::string>& dirs, std::string_view name,
                                                     std::string_view working_dir) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    std::string shown = dir.empty() ? join_path(".", name) : join_path(dir, name);
    // The first entry of that name counts: a directory hides the files after it.
    struct stat st {};
    if (::stat(absolute_path(working_dir, shown).c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return shown;
    }
  }
  return std::nullopt;
}

std::string path_text(const Interpreter& interp) {
  auto found = interp.env.get("PATH");
  if (!found) return {};
  InterpreterAccess access(interp);
  return found->second->value.to_text(&access).value_or(std::string());
}

void sync_program_cache_with_path(Interpreter& interp) { interp.program_location_cache.follow_path(path_text(interp)); }

std::optional<std::string> find_executables_in_path(Interpreter& interp, std::string_view name) {
  // Must come before the cache is asked, or a location found under the previous PATH could still
  // be returned.
  sync_program_cache_with_path(interp);
  if (auto hit = interp.program_location_cache.use(name)) return hit;
  auto found = candidate_paths_in_dirs(split_path_list(path_text(interp)), name, interp.working_dir);
  // A relative result names a different file once the working directory
  // moves, so only absolute locations are remembered.
  if (found && !found->empty() && found->front() == '/') {
    // This search counts as the first hit; the next one is answered by use(), which makes it 2.
    interp.program_location_cache.set(std::string(name), *found, 1);
  }
  return found;
}

ExecutableSearch ExecutableSearch::create(const Interpreter& interp, std::string_view prefix, bool case_insensitive) {
  ExecutableSearch s;
  s.prefix = std::string(prefix);
  if (case_insensitive) {
    // Folds ASCII letters only. complete_command_names folds file names the same way before
    // comparing, so the two have to stay alike.
    for (char& c : s.prefix) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  s.case_insensitive = case_insensitive;
  for (auto& d : split_path_list(path_text(interp))) s.dirs_to_visit.push_back(std::move(d));
  return s;
}

// Works on the text alone, without looking at the file system: "/a/./b//../c" keeps a, adds b,
// drops b at "..", then adds c and gives "/a/c". The relative "a/../.." gives "..", and "a/.."
// gives ".".
std::string normalize_path_lexically(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(i, slash - i);
    i = slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A kept ".." cannot be cancelled by another one, so "../.." stays whole; at the root of an
      // absolute path the ".." is dropped.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(comp);  // a relative path keeps leading ".."
      }
      continue;
    }
    kept.push_back(comp);
  }
  if (!absolute && kept.empty()) return ".";
  std::string out = absolute ? (vorn::base::has_double_slash_root(path) ? "//" : "/") : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out += kept[k];
  }
  return out;
}

namespace {

Status store_directory_variable(Interpreter& interp, std::string_view name, const std::string& path) {
  std::string text = vorn::base::utf8::decode_lossy(path);
  const IntegerEvaluator* eval = interp.arithmetic ? &interp.arithmetic : nullptr;
  // A variable found in some scope, a function's local included, is updated in place; otherwise a
  // new global one is made.
  if (ShellVariable* var = interp.env.find_in_scopes(name, ScopeFilter::AnyScope)) {
    auto st = var->assign(AssignedValue::make_scalar(std::move(text)), false, eval);
    if (!st.ok()) return st;
    if (interp.env.export_on_modify) var->exported = true;
    return {};
  }
  ShellVariable var;
  var.exported = interp.env.export_on_modify;
  auto st = var.assign(AssignedValue::make_scalar(std::move(text)), false, eval);
  if (!st.ok()) return st;
  return interp.env.add(name, std::move(var), ScopeType::Global);
}

}  // namespace

Status set_working_dir(Interpreter& interp, std::string_view target) {
  std::string candidate;
  // An empty target stays empty, so open() below fails with ENOENT instead of settling on the
  // current directory.
  if (target.empty()) {
    candidate.clear();
  } else if (target.front() == '/') {
    candidate = std::string(target);
  } else {
    candidate = join_path(interp.working_dir, target);
  }
  if (candidate.find('\0') != std::string::npos) return fail(Error::io_errno(EINVAL));
  struct stat st {};
  // O_PATH needs no read permission on the directory itself, and checking through the descriptor
  // means the object tested is the one kept.
  vorn::base::UniqueFd handle(::open(candidate.c_str(), O_PATH | O_CLOEXEC));
  if (!handle || ::fstat(handle.get(), &st) != 0) return fail(Error::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::with_text(ErrorKind::NotADirectory, candidate));
  std::string next = normalize_path_lexically(candidate);

  // Assigned before the directory moves: if PWD refuses the value, the working directory and its
  // handle are still the old ones.
  auto pwd = store_directory_variable(interp, "PWD", next);
  if (!pwd.ok()) return pwd;
  std::string previous = std::move(interp.working_dir);
  interp.working_dir = std::move(next);
  // Inside a host the descriptor would be one more of the host's while the shell lives: there,
  // programs start at the directory's name.
  if (hosted_mode()) interp.working_dir_handle.reset();
  else interp.working_dir_handle = std::make_shared<const vorn::base::UniqueFd>(std::move(handle));
  // By now the move is done, so an error from here reports only that OLDPWD was not stored.
  return store_directory_variable(interp, "OLDPWD", previous);
}

}  // namespace tolv
