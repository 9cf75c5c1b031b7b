/*
 * Finds a terminal's compiled description on disk, decodes it into maps keyed by capability name,
 * and runs the small stack language of parameterised strings. load tries each candidate path until
 * one file both reads and parses. parse walks the bytes strictly in file order through one Reader,
 * so each section has to be consumed in full before the next can be found. The standard sections
 * hold no names, only positions, which the three name tables at the end translate; the extended
 * section brings its own names. expand is independent of the rest and keeps no state between
 * calls.
 */
#include "base/terminfo.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vorn::base::terminfo {

namespace {

constexpr uint16_t kLegacyMagic = 0432;
constexpr uint16_t kWideMagic = 01036;  // numbers are 32 bits wide
constexpr size_t kMaxFileBytes = 1 << 20;

// A forward cursor over bytes it does not own, so the viewed data must outlive it. A read that
// does not fit returns false and leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  // The first test matters because align can step one past the end: with 5 bytes and position 5 it
  // moves to 6, and the subtraction alone would wrap to a huge size.
  bool has(size_t n) const { return pos_ <= b_.size() && b_.size() - pos_ >= n; }
  bool i16(int32_t& out) {
    if (!has(2)) return false;
    auto lo = static_cast<uint8_t>(b_[pos_]), hi = static_cast<uint8_t>(b_[pos_ + 1]);
    pos_ += 2;
    // Little-endian, then sign-extended: the bytes FF FF become -1, which the callers treat as an
    // absent value.
    out = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    return true;
  }
  bool i32(int32_t& out) {
    if (!has(4)) return false;
    uint32_t v = 0;
    // Goes from the last byte to the first, because the lowest byte is stored first.
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b_[pos_ + static_cast<size_t>(k)]);
    pos_ += 4;
    out = static_cast<int32_t>(v);
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (!has(n)) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  void align() {
    if (pos_ % 2) ++pos_;
  }
  bool at_end() const { return pos_ >= b_.size(); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// The NUL-terminated text at `offset` of a string table.
std::optional<std::string> table_string(std::string_view table, int32_t offset) {
  // Negative offsets mark capabilities the terminal lacks. A text with no NUL before the table
  // ends is rejected too, instead of being cut short.
  if (offset < 0 || static_cast<size_t>(offset) >= table.size()) return std::nullopt;
  size_t end = table.find('\0', static_cast<size_t>(offset));
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(table.substr(static_cast<size_t>(offset), end - static_cast<size_t>(offset)));
}

bool read_counts(Reader& r, int n, int32_t* out) {
  for (int i = 0; i < n; ++i) {
    // Refusing negative counts here lets the callers convert them to size_t for vector sizes and
    // byte lengths. A count is thus at most 32767, so sums of three fit easily in int32_t.
    if (!r.i16(out[i]) || out[i] < 0) return false;
  }
  return true;
}

// The extended section: capabilities named in the file itself.
void read_extended(Reader& r, bool wide, Description& d) {
  int32_t h[5];
  // Every early return below comes before the first write to the description, so a truncated
  // extended section adds nothing and leaves the standard capabilities as they were.
  if (!read_counts(r, 5, h)) return;
  const int32_t nb = h[0], nn = h[1], ns = h[2], table_size = h[4];
  std::vector<bool> bools;
  for (int32_t i = 0; i < nb; ++i) {
    std::string_view b;
    if (!r.bytes(1, b)) return;
    bools.push_back(b[0] == 1);
  }
  r.align();
  std::vector<int32_t> nums(static_cast<size_t>(nn));
  for (auto& v : nums) {
    if (!(wide ? r.i32(v) : r.i16(v))) return;
  }
  std::vector<int32_t> value_offsets(static_cast<size_t>(ns));
  for (auto& v : value_offsets) {
    if (!r.i16(v)) return;
  }
  // One run of name offsets serves all three kinds: first those of the booleans, then the numbers,
  // then the strings.
  std::vector<int32_t> name_offsets(static_cast<size_t>(nb + nn + ns));
  for (auto& v : name_offsets) {
    if (!r.i16(v)) return;
  }
  std::string_view table;
  if (!r.bytes(static_cast<size_t>(table_size), table)) return;
  // Names follow the last value in the table.
  size_t names_start = 0;
  // Name offsets count from the end of the values, not from the start of the table. A value "abc"
  // at offset 4 ends with its NUL at 7, so names would start at 8. Taking the maximum makes the
  // order of the values irrelevant, and absent values do not count.
  for (int32_t off : value_offsets) {
    if (auto s = table_string(table, off)) names_start = std::max(names_start, static_cast<size_t>(off) + s->size() + 1);
  }
  if (names_start > table.size()) return;
  std::string_view names = table.substr(names_start);
  auto name_at = [&](size_t i) { return table_string(names, name_offsets[i]); };
  // k is not reset between the three loops, because it follows the shared run of name offsets
  // while i restarts for each kind.
  size_t k = 0;
  for (int32_t i = 0; i < nb; ++i, ++k) {
    if (auto n = name_at(k); n && bools[static_cast<size_t>(i)]) d.booleans[*n] = true;
  }
  for (int32_t i = 0; i < nn; ++i, ++k) {
    if (auto n = name_at(k); n && nums[static_cast<size_t>(i)] >= 0) d.numbers[*n] = nums[static_cast<size_t>(i)];
  }
  for (int32_t i = 0; i < ns; ++i, ++k) {
    auto n = name_at(k);
    auto v = table_string(table, value_offsets[static_cast<size_t>(i)]);
    // A name that the standard sections already filled gets the extended value instead.
    if (n && v) d.strings[*n] = *v;
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buf[8192];
  // The last block is usually short, which makes read fail although bytes arrived; the gcount test
  // keeps that block. The size limit is checked after each append, so at most one buffer beyond it
  // is ever held.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxFileBytes) return std::nullopt;
  }
  return data;
}

}  // namespace

const std::string* Description::string_cap(std::string_view name) const {
  auto it = strings.find(std::string(name));
  return it == strings.end() ? nullptr : &it->second;
}

std::optional<Description> parse(std::string_view bytes) {
  Reader r(bytes);
  int32_t h[6];
  if (!r.i16(h[0])) return std::nullopt;
  // Back to unsigned for the comparison. Octal 0432 is 0x011A, stored as the bytes 1A 01; octal
  // 01036 is 0x021E, stored as 1E 02.
  const auto magic = static_cast<uint16_t>(h[0]);
  if (magic != kLegacyMagic && magic != kWideMagic) return std::nullopt;
  const bool wide = magic == kWideMagic;
  if (!read_counts(r, 5, h + 1)) return std::nullopt;
  const int32_t names_size = h[1], nb = h[2], nn = h[3], ns = h[4], table_size = h[5];
  Description d;
  std::string_view names;
  if (!r.bytes(static_cast<size_t>(names_size), names)) return std::nullopt;
  names = names.substr(0, names.find('\0'));
  // The bound is inclusive so that the last name, which has no bar after it, is taken as well. For
  // "xterm|X11" the bars are found at 5 and, as the end, at 9; start becomes 6 and then 10, which
  // ends the loop. An empty section yields one empty name.
  for (size_t start = 0; start <= names.size();) {
    size_t bar = names.find('|', start);
    if (bar == std::string_view::npos) bar = names.size();
    d.names.emplace_back(names.substr(start, bar - start));
    start = bar + 1;
  }
  const auto& bnames = boolean_names();
  for (int32_t i = 0; i < nb; ++i) {
    std::string_view b;
    if (!r.bytes(1, b)) return std::nullopt;
    // Entries past the end of the name table are still read, so that the cursor stays right for
    // the sections behind them, but they are not stored.
    if (b[0] == 1 && static_cast<size_t>(i) < bnames.size()) d.booleans[std::string(bnames[static_cast<size_t>(i)])] = true;
  }
  // Numbers start at an even offset. With 20 bytes of names and 37 booleans after the 12-byte
  // header the cursor is at 69, and one padding byte takes it to 70.
  r.align();
  const auto& nnames = number_names();
  for (int32_t i = 0; i < nn; ++i) {
    int32_t v = 0;
    if (!(wide ? r.i32(v) : r.i16(v))) return std::nullopt;
    // Only the numbers widen to 32 bits in the wide format; string offsets stay at 16 bits. A
    // negative number means the capability is absent, so its key is left out of the map.
    if (v >= 0 && static_cast<size_t>(i) < nnames.size()) d.numbers[std::string(nnames[static_cast<size_t>(i)])] = v;
  }
  std::vector<int32_t> offsets(static_cast<size_t>(ns));
  for (auto& v : offsets) {
    if (!r.i16(v)) return std::nullopt;
  }
  std::string_view table;
  if (!r.bytes(static_cast<size_t>(table_size), table)) return std::nullopt;
  const auto& snames = string_names();
  for (size_t i = 0; i < offsets.size() && i < snames.size(); ++i) {
    if (auto s = table_string(table, offsets[i])) d.strings[std::string(snames[i])] = *s;
  }
  r.align();
  // Whatever read_extended meets, the standard sections are complete by now and the description is
  // returned.
  if (!r.at_end()) read_extended(r, wide, d);
  return d;
}

std::vector<std::string> candidate_paths(std::string_view term, const char* terminfo_env, const char* home_env) {
  std::vector<std::string> dirs;
  if (terminfo_env && *terminfo_env) dirs.emplace_back(terminfo_env);
  if (home_env && *home_env) dirs.push_back(std::string(home_env) + "/.terminfo");
  for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) dirs.emplace_back(d);
  std::vector<std::string> out;
  if (term.empty()) return out;
  char hex[3];
  // The cast keeps a first character above 127 within two hex digits, which together with the NUL
  // fill the buffer exactly. For "xterm" the code is 78, giving both x/xterm and 78/xterm under
  // each directory.
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
  for (const auto& dir : dirs) {
    out.push_back(dir + "/" + term[0] + "/" + std::string(term));
    out.push_back(dir + "/" + hex + "/" + std::string(term));
  }
  return out;
}

std::optional<Description> load(std::string_view term) {
  // The name becomes part of a path, so a slash or a leading dot could lead out of the searched
  // directories.
  if (term.empty() || term.find('/') != std::string_view::npos || term[0] == '.') return std::nullopt;
  for (const auto& path : candidate_paths(term, std::getenv("TERMINFO"), std::getenv("HOME"))) {
    if (auto data = read_file(path)) {
      // A file that reads but does not parse does not end the search; the next candidate gets its
      // turn.
      if (auto d = parse(*data)) return d;
    }
  }
  return std::nullopt;
}

// Runs the string as a program: plain characters are copied, and % sequences work on a stack of
// 32-bit integers. The parameters are copied because %i changes them, and parameters after the
// ninth are ignored. The variables of %P and %g start at zero in each call.
std::optional<std::string> expand(std::string_view cap, const std::vector<int32_t>& given) {
  constexpr size_t kMaxOutput = 64 * 1024;
  constexpr size_t kMaxStack = 64;
  int32_t params[9] = {};
  for (size_t i = 0; i < given.size() && i < 9; ++i) params[i] = given[i];
  int32_t dyn[26] = {}, stat[26] = {};
  std::vector<int32_t> stack;
  std::string out;
  auto pop = [&]() -> int32_t {
    // Popping an empty stack yields 0 rather than an error, and push drops values beyond
    // kMaxStack, so an unbalanced string still expands.
    if (stack.empty()) return 0;
    int32_t v = stack.back();
    stack.pop_back();
    return v;
  };
  auto push = [&](int32_t v) {
    if (stack.size() < kMaxStack) stack.push_back(v);
  };
  // Skips to the %e or %; that closes the current conditional level (or to
  // %; only when `to_end`), leaving i just past it.
  auto skip = [&](size_t& i, bool to_end) {
    int depth = 0;
    while (i + 1 < cap.size()) {
      if (cap[i] != '%') {
        ++i;
        continue;
      }
      char c = cap[i + 1];
      // Takes the % and its letter together, so the second half of %% is not mistaken for the
      // start of another sequence.
      i += 2;
      if (c == '?') {
        ++depth;
      } else if (c == ';') {
        // A nested %? raises the depth and its own %; lowers it again, so only a terminator at
        // depth 0 belongs to the conditional being skipped.
        if (depth == 0) return;
        --depth;
      } else if (c == 'e' && depth == 0 && !to_end) {
        return;
      }
    }
    // An unclosed conditional simply ends the expansion, and what was produced so far is the
    // result.
    i = cap.size();
  };
  size_t i = 0;
  while (i < cap.size()) {
    if (out.size() > kMaxOutput) return std::nullopt;
    char c = cap[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= cap.size()) return std::nullopt;
    c = cap[i++];
    switch (c) {
      case '%': out += '%'; break;
      case 'c': out += static_cast<char>(pop()); break;
      case 'p':
        if (i >= cap.size() || cap[i] < '1' || cap[i] > '9') return std::nullopt;
        push(params[cap[i++] - '1']);
        break;
      case 'P':
      case 'g': {
        if (i >= cap.size()) return std::nullopt;
        char v = cap[i++];
        // Lower-case letters name one set of 26 variables and upper-case letters another; any
        // other character makes the string malformed.
        int32_t* slot = v >= 'a' && v <= 'z' ? &dyn[v - 'a'] : v >= 'A' && v <= 'Z' ? &stat[v - 'A'] : nullptr;
        if (!slot) return std::nullopt;
        if (c == 'P') {
          *slot = pop();
        } else {
          push(*slot);
        }
        break;
      }
      case '\'':
        if (i + 1 >= cap.size() || cap[i + 1] != '\'') return std::nullopt;
        push(static_cast<unsigned char>(cap[i]));
        i += 2;
        break;
      case '{': {
        size_t close = cap.find('}', i);
        if (close == std::string_view::npos) return std::nullopt;
        int64_t v = 0;
        for (size_t k = i; k < close; ++k) {
          if (cap[k] < '0' || cap[k] > '9') return std::nullopt;
          // The mask keeps the running value within 32 bits, so a long row of digits wraps instead
          // of overflowing the 64-bit integer. For %{300} it goes 3, 30, 300.
          v = (v * 10 + (cap[k] - '0')) & 0xffffffff;
        }
        push(static_cast<int32_t>(v));
        i = close + 1;
        break;
      }
      case 'l': push(0); pop(); push(0); break;  // parameters are numbers, never strings
      case '+': case '-': case '*': case '/': case 'm': case '&': case '|': case '^':
      case '=': case '>': case '<': case 'A': case 'O': {
        // The right operand was pushed last and so comes off first: 5 pushed before 2 gives 5 - 2
        // = 3 for %-. Working in 64 bits keeps each operation from overflowing, even the lowest
        // int32_t divided by -1; the result is then cut to 32 bits.
        int64_t b = pop(), a = pop();
        int64_t r = 0;
        switch (c) {
          case '+': r = a + b; break;
          case '-': r = a - b; break;
          case '*': r = a * b; break;
          // A zero divisor gives 0 here and for %m, where the C++ operators would be undefined.
          case '/': r = b ? a / b : 0; break;
          case 'm': r = b ? a % b : 0; break;
          case '&': r = a & b; break;
          case '|': r = a | b; break;
          case '^': r = a ^ b; break;
          case '=': r = a == b; break;
          case '>': r = a > b; break;
          case '<': r = a < b; break;
          case 'A': r = a && b; break;
          case 'O': r = a || b; break;
        }
        push(static_cast<int32_t>(r));
        break;
      }
      case '!': push(!pop()); break;
      case '~': push(~pop()); break;
      // Turns zero-based coordinates into one-based ones. It must run before the %p that reads
      // them: "%i%p1%d;%p2%d" with 4 and 9 gives "5;10".
      case 'i': ++params[0]; ++params[1]; break;
      case '?': break;
      case 't':
        // A false condition resumes just past the matching %e or %;. In "%?%p1%{8}%<%t3%p1%d%e9%;"
        // a parameter of 2 gives "32", while 9 jumps to the else part and gives "9".
        if (!pop()) skip(i, false);
        break;
      // Reaching %e by normal execution means that the branch before it has run, so everything up
      // to the closing %; is passed over, further else branches included.
      case 'e': skip(i, true); break;
      case ';': break;
      default: {
        // printf-style: %[[:]flags][width[.precision]][doxXs]
        std::string spec = "%";
        // c was already consumed, so the scan steps back to it, as it may itself be a flag, a
        // digit or the conversion letter.
        size_t k = i - 1;
        // The colon separates flags from operators, since %- and %+ alone are arithmetic. "%:-5d"
        // becomes the printf format "%-5d".
        if (cap[k] == ':') ++k;
        while (k < cap.size() && (cap[k] == '-' || cap[k] == '+' || cap[k] == '#' || cap[k] == ' ')) spec += cap[k++];
        size_t digits = 0;
        // Takes at most eight characters of width and precision. If more follow, the next one is
        // no conversion letter and the string is rejected.
        while (k < cap.size() && ((cap[k] >= '0' && cap[k] <= '9') || cap[k] == '.') && digits < 8) {
          spec += cap[k++];
          ++digits;
        }
        if (k >= cap.size()) return std::nullopt;
        char conv = cap[k];
        if (conv != 'd' && conv != 'o' && conv != 'x' && conv != 'X' && conv != 's') return std::nullopt;
        i = k + 1;
        // The stack holds integers only, so %s prints the popped value as a decimal number.
        if (conv == 's') conv = 'd';
        spec += conv;
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, spec.c_str(), pop());
        if (n < 0) return std::nullopt;
        // snprintf returns the length the full text would have had, not what it stored. For
        // "%100d" that is 100, while the buffer holds 63 characters and a NUL, so the append is
        // limited to 63.
        out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
        break;
      }
    }
  }
  return out;
}

// parse uses the position in this list as the capability's number in the file: the boolean at
// index 1 is "am". Inserting or moving an entry would misname all that follow it.
const std::vector<std::string_view>& boolean_names() {
  static const std::vector<std::string_view> names = {
      "bw",   "am",   "xsb",  "xhp",  "xenl", "eo",   "gn",   "hc",   "km",    "hs",   "in",
      "da",   "db",   "mir",  "msgr", "os",   "eslok", "xt",  "hz",   "ul",    "xon",  "nxon",
      "mc5i", "chts", "nrrmc", "npc", "ndscr", "ccc", "bce",  "hls",  "xhpa",  "crxm", "daisy",
      "xvpa", "sam",  "cpix", "lpix", "OTbs", "OTns", "OTnc", "OTMT", "OTNL",  "OTpt", "OTxr"};
  return names;
}

// Position carries the meaning here too: the number at index 0 is "cols" and the one at index 2 is
// "lines".
const std::vector<std::string_view>& number_names() {
  static const std::vector<std::string_view> names = {
      "cols",  "it",    "lines", "lm",    "xmc",   "pb",     "vt",     "wsl",  "nlab", "lh",
      "lw",    "ma",    "wnum",  "colors", "pairs", "ncv",   "bufsz",  "spinv", "spinh", "maddr",
      "mjump", "mcs",   "mls",   "npins", "orc",   "orhi",   "orl",    "orvi", "cps",  "widcs",
      "btns",  "bitwin", "bitype", "OTug", "OTdC", "OTdN",   "OTdB",   "OTdT", "OTkn"};
  return names;
}

const std::vector<std::string_view>& string_names() {
  // Built once, on the first call. The views into literals stay valid by themselves; the generated
  // names need storage that lasts as long as the list.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n = {
        "cbt",   "bel",   "cr",    "csr",   "tbc",   "clear", "el",    "ed",    "hpa",   "cmdch", "cup",
        "cud1",  "home",  "civis", "cub1",  "mrcup", "cnorm", "cuf1",  "ll",    "cuu1",  "cvvis", "dch1",
        "dl1",   "dsl",   "hd",    "smacs", "blink", "bold",  "smcup", "smdc",  "dim",   "smir",  "invis",
        "prot",  "rev",   "smso",  "smul",  "ech",   "rmacs", "sgr0",  "rmcup", "rmdc",  "rmir",  "rmso",
        "rmul",  "flash", "ff",    "fsl",   "is1",   "is2",   "is3",   "if",    "ich1",  "il1",   "ip",
        "kbs",   "ktbc",  "kclr",  "kctab", "kdch1", "kdl1",  "kcud1", "krmir", "kel",   "ked",   "kf0",
        "kf1",   "kf10",  "kf2",   "kf3",   "kf4",   "kf5",   "kf6",   "kf7",   "kf8",   "kf9",   "khome",
        "kich1", "kil1",  "kcub1", "kll",   "knp",   "kpp",   "kcuf1", "kind",  "kri",   "khts",  "kcuu1",
        "rmkx",  "smkx",  "lf0",   "lf1",   "lf10",  "lf2",   "lf3",   "lf4",   "lf5",   "lf6",   "lf7",
        "lf8",   "lf9",   "rmm",   "smm",   "nel",   "pad",   "dch",   "dl",    "cud",   "ich",   "indn",
        "il",    "cub",   "cuf",   "rin",   "cuu",   "pfkey", "pfloc", "pfx",   "mc0",   "mc4",   "mc5",
        "rep",   "rs1",   "rs2",   "rs3",   "rf",    "rc",    "vpa",   "sc",    "ind",   "ri",    "sgr",
        "hts",   "wind",  "ht",    "tsl",   "uc",    "hu",    "iprog", "ka1",   "ka3",   "kb2",   "kc1",
        "kc3",   "mc5p",  "rmp",   "acsc",  "pln",   "kcbt",  "smxon", "rmxon", "smam",  "rmam",  "xonc",
        "xoffc", "enacs", "smln",  "rmln",  "kbeg",  "kcan",  "kclo",  "kcmd",  "kcpy",  "kcrt",  "kend",
        "kent",  "kext",  "kfnd",  "khlp",  "kmrk",  "kmsg",  "kmov",  "knxt",  "kopn",  "kopt",  "kprv",
        "kprt",  "krdo",  "kref",  "krfr",  "krpl",  "krst",  "kres",  "ksav",  "kspd",  "kund",  "kBEG",
        "kCAN",  "kCMD",  "kCPY",  "kCRT",  "kDC",   "kDL",   "kslt",  "kEND",  "kEOL",  "kEXT",  "kFND",
        "kHLP",  "kHOM",  "kIC",   "kLFT",  "kMSG",  "kMOV",  "kNXT",  "kOPT",  "kPRV",  "kPRT",  "kRDO",
        "kRPL",  "kRIT",  "kRES",  "kSAV",  "kSPD",  "kUND",  "rfi"};
    // kf11 .. kf63
    static std::vector<std::string> function_keys;
    // All of these strings are made before any view of them is taken, because a growing vector
    // moves its strings and would leave earlier views dangling.
    for (int k = 11; k <= 63; ++k) function_keys.push_back("kf" + std::to_string(k));
    for (const auto& f : function_keys) n.push_back(f);
    // These continue the numbering right after kf63, so they can be appended only once the
    // function keys are in.
    for (std::string_view s :
         {"el1",    "mgc",    "smgl",   "smgr",   "fln",    "sclk",   "dclk",   "rmclk",  "cwin",    "wingo",
          "hup",    "dial",   "qdial",  "tone",   "pulse",  "hook",   "pause",  "wait",   "u0",      "u1",
          "u2",     "u3",     "u4",     "u5",     "u6",     "u7",     "u8",     "u9",     "op",      "oc",
          "initc",  "initp",  "scp",    "setf",   "setb",   "cpi",    "lpi",    "chr",    "cvr",     "defc",
          "swidm",  "sdrfq",  "sitm",   "slm",    "smicm",  "snlq",   "snrmq",  "sshm",   "ssubm",   "ssupm",
          "sum",    "rwidm",  "ritm",   "rlm",    "rmicm",  "rshm",   "rsubm",  "rsupm",  "rum",     "mhpa",
          "mcud1",  "mcub1",  "mcuf1",  "mvpa",   "mcuu1",  "porder", "mcud",   "mcub",   "mcuf",    "mcuu",
          "scs",    "smgb",   "smgbp",  "smglp",  "smgrp",  "smgt",   "smgtp",  "sbim",   "scsd",    "rbim",
          "rcsd",   "subcs",  "supcs",  "docr",   "zerom",  "csnm",   "kmous",  "minfo",  "reqmp",   "getm",
          "setaf",  "setab",  "pfxl",   "devt",   "csin",   "s0ds",   "s1ds",   "s2ds",   "s3ds",    "smglr",
          "smgtb",  "birep",  "binel",  "bicr",   "colornm", "defbi", "endbi",  "setcolor", "slines", "dispc",
          "smpch",  "rmpch",  "smsc",   "rmsc",   "pctrm",  "scesc",  "scesa",  "ehhlm",  "elhlm",   "elohlm",
          "erhlm",  "ethlm",  "evhlm",  "sgr1",   "slength", "OTi2",   "OTrs",   "OTnl",   "OTbc",   "OTko",    "OTma",
          "OTG2",   "OTG3",   "OTG1",   "OTG4",   "OTGR",   "OTGL",   "OTGU",   "OTGD",   "OTGH",    "OTGV",
          "OTGC",   "meml",   "memu",   "box1"}) {
      n.push_back(s);
    }
    return n;
  }();
  return names;
}

}  // namespace vorn::base::terminfo
