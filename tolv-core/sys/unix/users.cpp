/*
 * Answers questions about users and groups from the system's databases, and builds, splits and
 * joins search path lists. A question about the current user starts from the real user id, finds
 * the raw account name, and uses that name as the key for the home, shell or group lookup. Names
 * are decoded to text only on their way out, since a lossily decoded one might no longer match its
 * entry. Database reads retry with larger buffers up to a bound, then give up with an empty
 * result.
 */
#include "tolv-core/sys/unix/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"

namespace tolv {

namespace {

struct PasswdEntry {
  std::string name;
  std::string home;
  std::string shell;
};

// sysconf gives -1 when there is no fixed figure; the first try then uses 1024 bytes and the
// callers grow from there.
size_t initial_buffer_size(int which) {
  long n = ::sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

// Grows the buffer on ERANGE; any other failure or a missing entry is none.
template <class Lookup>
std::optional<PasswdEntry> passwd_lookup(Lookup lookup) {
  std::vector<char> buf(initial_buffer_size(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &out);
    // Doubling from 1024 reaches the 4 MiB cap after 12 steps; ERANGE at that size falls through
    // to the check below and becomes none.
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr) return std::nullopt;
    // The fields point into buf, which dies on return, so they are copied into strings; a null
    // field becomes an empty string.
    return PasswdEntry{out->pw_name ? out->pw_name : "", out->pw_dir ? out->pw_dir : "",
                       out->pw_shell ? out->pw_shell : ""};
  }
}

std::optional<PasswdEntry> entry_for_uid(uid_t uid) {
  return passwd_lookup([uid](struct passwd* pw, char* b, size_t n, struct passwd** out) {
    return ::getpwuid_r(uid, pw, b, n, out);
  });
}

std::optional<PasswdEntry> entry_for_name(const std::string& name) {
  return passwd_lookup([&name](struct passwd* pw, char* b, size_t n, struct passwd** out) {
    return ::getpwnam_r(name.c_str(), pw, b, n, out);
  });
}

// The raw bytes of the current user's name (the lookup key for getpwnam_r).
std::optional<std::string> current_user_raw_name() {
  auto e = entry_for_uid(::getuid());
  if (!e) return std::nullopt;
  return e->name;
}

std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buf(initial_buffer_size(_SC_GETGR_R_SIZE_MAX));
  for (;;) {
    struct group gr {};
    struct group* out = nullptr;
    int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr || out->gr_name == nullptr) return std::nullopt;
    return vorn::base::utf8::decode_lossy(out->gr_name);
  }
}

std::vector<uint32_t> group_list_of(const std::string& raw_name) {
  int n = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups.assign(static_cast<size_t>(n), 0);
    // count goes in as the capacity and comes back as the number of groups, so it is set anew for
    // each attempt.
    int count = n;
    int rc = ::getgrouplist(raw_name.c_str(), ::getgid(), groups.data(), &count);
    if (rc >= 0) {
      groups.resize(static_cast<size_t>(count));
      return {groups.begin(), groups.end()};
    }
    // On failure `count` holds the size needed.
    n = count > n ? count : n * 2;
  }
  return {};
}

}  // namespace

uint32_t get_current_uid() { return ::getuid(); }
uint32_t get_effective_uid() { return ::geteuid(); }
uint32_t get_effective_gid() { return ::getegid(); }

Result<std::string> get_current_username() {
  auto raw = current_user_raw_name();
  if (!raw) return fail(ErrorKind::NoCurrentUser);
  return vorn::base::utf8::decode_lossy(*raw);
}

Result<std::vector<uint32_t>> get_current_user_group_ids() {
  auto raw = current_user_raw_name();
  if (!raw) return fail(ErrorKind::NoCurrentUser);
  return group_list_of(*raw);
}

Result<std::vector<std::string>> get_current_user_group_names() {
  auto raw = current_user_raw_name();
  if (!raw) return fail(ErrorKind::NoCurrentUser);
  std::vector<std::string> names;
  for (uint32_t gid : group_list_of(*raw)) {
    // A group id without a name is skipped, so this list can be shorter than the id list and the
    // two cannot be matched by position.
    if (auto name = group_name(gid)) names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> get_current_user_home_dir() {
  auto raw = current_user_raw_name();
  if (!raw) return std::nullopt;
  auto e = entry_for_name(*raw);
  if (!e) return std::nullopt;
  return e->home;
}

std::optional<std::string> get_current_user_shell() {
  auto raw = current_user_raw_name();
  if (!raw) return std::nullopt;
  auto e = entry_for_name(*raw);
  if (!e) return std::nullopt;
  return e->shell;
}

std::optional<std::string> get_user_home_dir(const std::string& user_name) {
  // c_str() ends at the first NUL, so "root\0x" would otherwise find the entry for root.
  if (user_name.find('\0') != std::string::npos) return std::nullopt;
  auto e = entry_for_name(user_name);
  if (!e) return std::nullopt;
  return e->home;
}

std::vector<std::string> get_default_standard_path() {
  static const std::vector<std::string> fallback = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/etc", "/usr/etc"};
  size_t need = ::confstr(_CS_PATH, nullptr, 0);
  if (need == 0) return fallback;
  std::string buf(need, '\0');
  size_t got = ::confstr(_CS_PATH, buf.data(), buf.size());
  // got counts the closing NUL, so 1 means an empty value. The tests for 0 and for more than the
  // buffer come first to keep the index got - 1 in range.
  if (got == 0 || got > buf.size() || buf[got - 1] != '\0' || got == 1) return fallback;
  buf.resize(got - 1);
  return split_path_list(buf);
}

std::vector<std::string> default_path_value() {
  return {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      // After a closing ':' start equals the length, and substr there gives the empty last piece:
      // "a:" yields "a" and "".
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

std::string join_path_list(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ':';
    out += dirs[i];
  }
  return out;
}

}  // namespace tolv
