/*
 * Lays out styled terminal text by splitting it into escape sequences, which take no columns, and
 * text units, which take the width of their characters. ansi_sequence_len finds where a sequence
 * ends; walk_text builds on it and feeds sequences, lone ESCs and units to small visitor structs
 * that slice, extract, truncate or break words. Wrapping cuts lines into tokens first and walks
 * only words too wide for a line. Where output starts in the middle of styled text, an SgrState
 * fed with the sequences passed so far writes the styling anew. Results go to buffers that are
 * cleared before the input is read, so the input must not point into them.
 */
#include "vorn-term/text.hpp"

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "vorn-term/char_props.hpp"

namespace vorn::term {

// Where the scans for a sequence's end that found none began, in one walk
// over one text: a scan from a later position finds none either, so a text of
// many unterminated sequences is read in linear time.
struct UnendedScans {
  // SIZE_MAX means that no scan has failed yet. The positions hold for one buffer and length only,
  // so another text needs a fresh object; a reused one could make a terminated sequence look
  // unterminated.
  std::size_t bel_or_st = SIZE_MAX, st = SIZE_MAX, csi = SIZE_MAX, intermediate = SIZE_MAX;
};
AnsiSequence ansi_sequence_len(const char16_t* s, std::size_t n, std::size_t pos, UnendedScans& scans);

namespace {

constexpr char16_t kEscUnit = 0x1B;
constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Meant for units below 0x80: printable ones take one column, and control units and DEL take none,
// except TAB, which takes the given tab width.
inline std::uint64_t ascii_unit_width(char16_t u, std::uint64_t tab) {
  return u == 9 ? tab : (u >= 0x20 && u < 0x7F) ? 1 : 0;
}

// The run of text starting at `pos`: up to the next ESC or the end, and whether all of it is ASCII.
struct TextRun {
  std::size_t end;
  bool ascii;
};
// ORing the units keeps every bit seen, so the result stays below 0x80 exactly when each unit is
// ASCII, with no test per unit. Starting on an ESC gives an empty run; walk_text handles ESC
// first, so its position moves forward.
inline TextRun find_run(const char16_t* s, std::size_t n, std::size_t pos) {
  char16_t seen = 0;
  std::size_t i = pos;
  for (; i < n; ++i) {
    char16_t u = s[i];
    if (u == kEscUnit) break;
    seen |= u;
  }
  return {i, seen < 0x80};
}

// Walks [pos, n) the way every layout operation does: recognised sequences, lone ESCs, and the
// units of text (ASCII units one by one, grapheme clusters of runs holding non-ASCII text).
// The visitor's callbacks return false to stop; `run_done(ascii)` is called after a run whose
// units were all visited and may stop the walk too. Returns the position where it stopped
// (mid-run positions point at the unit that stopped it).
template <class Visitor>
std::size_t walk_text(const char16_t* s, std::size_t n, std::uint64_t tab, Visitor& v) {
  std::size_t pos = 0;
  UnendedScans unended;
  while (pos < n) {
    if (!v.before_item()) return pos;
    if (s[pos] == kEscUnit) {
      AnsiSequence q = ansi_sequence_len(s, n, pos, unended);
      if (q.recognised) {
        if (!v.sequence(pos, q.length)) return pos;
        pos += q.length;
      } else {
        if (!v.lone_esc(pos)) return pos;
        // Only the ESC itself is passed, so whatever follows it is read as ordinary text on the
        // next turn.
        pos += 1;
      }
      continue;
    }
    TextRun run = find_run(s, n, pos);
    if (run.ascii) {
      for (std::size_t i = pos; i < run.end; ++i) {
        // The turn of the outer loop has already asked before_item for the run's first unit.
        // Asking again would call it twice for one item, hence the test here and the `first` flag
        // in the cluster branch.
        if (i != pos && !v.before_item()) return i;
        if (!v.unit(i, 1, ascii_unit_width(s[i], tab))) return i;
      }
    } else {
      // grapheme_width_of_run reports only whether it was stopped, so the callback notes the
      // position here. Its offsets count from the start of the run and need pos added.
      std::size_t stopped = run.end;
      bool first = true;
      bool done = grapheme_width_of_run(s + pos, run.end - pos, tab,
                                         [&](std::size_t off, std::size_t len, std::uint64_t w) {
                                           if (!first && !v.before_item()) {
                                             stopped = pos + off;
                                             return false;
                                           }
                                           first = false;
                                           if (!v.unit(pos + off, len, w)) {
                                             stopped = pos + off;
                                             return false;
                                           }
                                           return true;
                                         });
      if (!done) return stopped;
    }
    pos = run.end;
    if (!v.run_done(run.ascii)) return pos;
  }
  return pos;
}

// Defaults for visitors that only care about some of the callbacks.
struct VisitorBase {
  // These are not virtual: walk_text is compiled for the visitor's own type, whose members hide
  // the ones here by name. A callback with a misspelt name would compile and leave the default in
  // use. There is no default for unit, so each visitor must supply it.
  bool before_item() { return true; }
  bool sequence(std::size_t, std::size_t) { return true; }
  bool lone_esc(std::size_t) { return true; }
  bool run_done(bool) { return true; }
};

// Digits come out lowest first and are then pushed in reverse. The do loop makes 0 print as one
// digit, and 24 units are enough for the 20 digits of the largest 64-bit value.
void append_decimal(std::u16string& out, std::uint64_t v) {
  char16_t buf[24];
  int k = 0;
  do {
    buf[k++] = char16_t(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (k > 0) out.push_back(buf[--k]);
}

void apply_sgr_sequences(const char16_t* s, std::size_t n, SgrState& state) {
  std::size_t pos = 0;
  UnendedScans unended;
  while (pos < n) {
    const char16_t* esc = std::find(s + pos, s + n, kEscUnit);
    pos = std::size_t(esc - s);
    if (pos >= n) return;
    AnsiSequence q = ansi_sequence_len(s, n, pos, unended);
    if (!q.recognised) {
      pos += 1;
      continue;
    }
    // The offsets cut off ESC and '[' in front and 'm' behind. ESC[1;31m is 7 units long, so 4
    // units from the third on are passed, "1;31".
    if (is_sgr_sequence(s + pos, q.length)) state.apply(std::u16string_view(s + pos + 2, q.length - 3));
    pos += q.length;
  }
}

}  // namespace

// Starts with no remembered scans, which suits a single query. A loop over one text should pass
// its own UnendedScans, or each unterminated sequence is scanned to the end again.
AnsiSequence ansi_sequence_len(const char16_t* s, std::size_t n, std::size_t pos) {
  UnendedScans scans;
  return ansi_sequence_len(s, n, pos, scans);
}

AnsiSequence ansi_sequence_len(const char16_t* s, std::size_t n, std::size_t pos, UnendedScans& scans) {
  // An ESC that is the last unit has nothing after it to tell its kind, so it is not recognised.
  if (pos >= n || s[pos] != kEscUnit || pos + 1 >= n) return {};
  const char16_t kind = s[pos + 1];
  // Handles the string sequences, which end with ST (ESC and a backslash) or, when bel_ends is
  // set, also with BEL. The reported length includes the terminator: one unit for BEL, two for ST.
  // A failed scan for ST alone says nothing about BEL, so it is not used to skip a scan that
  // accepts both.
  auto until_st = [&](bool bel_ends) -> AnsiSequence {
    // No BEL and no ST after a position means no ST there either.
    if (pos + 2 >= (bel_ends ? scans.bel_or_st : std::min(scans.st, scans.bel_or_st))) return {};
    for (std::size_t i = pos + 2; i < n; ++i) {
      if (bel_ends && s[i] == 0x07) return {true, i - pos + 1};
      if (s[i] == kEscUnit && i + 1 < n && s[i + 1] == u'\\') return {true, i + 2 - pos};
    }
    (bel_ends ? scans.bel_or_st : scans.st) = std::min(bel_ends ? scans.bel_or_st : scans.st, pos + 2);
    return {};
  };
  // Searches for the first unit in lo..0x7E, which ends the sequence and is counted in its length.
  // In ESC[31m the digits lie below 0x40 and the 'm' at offset 4 ends it, giving length 5.
  auto until_final = [&](char16_t lo, std::size_t UnendedScans::*unended) -> AnsiSequence {
    if (pos + 2 >= scans.*unended) return {};
    for (std::size_t i = pos + 2; i < n; ++i) {
      if (s[i] >= lo && s[i] <= 0x7E) return {true, i - pos + 1};
    }
    scans.*unended = std::min(scans.*unended, pos + 2);
    return {};
  };
  if (kind == u'[') return until_final(0x40, &UnendedScans::csi);
  if (kind == u']') return until_st(true);
  if (kind == u'P' || kind == u'X' || kind == u'^' || kind == u'_') return until_st(false);
  // The final unit may be as low as 0x30 here, so ESC ( B is one sequence of length 3.
  if (kind >= 0x20 && kind <= 0x2F) return until_final(0x30, &UnendedScans::intermediate);
  // Must come after the tests above: '[', ']', 'P', 'X', '^' and '_' lie in this range too and
  // would otherwise be taken as complete after two units, leaving their contents to be measured as
  // text.
  if (kind >= 0x40 && kind <= 0x7E) return {true, 2};
  return {};
}

// Stops at the first unit or cluster that takes the width past the limit, so a long text costs
// little when only the question of fit matters. The tab width is used as given; callers clamp it
// first.
MeasuredWidth utf16_visible_width(const char16_t* s, std::size_t n, std::uint64_t limit, std::uint32_t tab32) {
  const std::uint64_t tab = tab32;
  std::uint64_t width = 0;
  std::size_t pos = 0;
  UnendedScans unended;
  while (pos < n) {
    char16_t u = s[pos];
    if (u == kEscUnit) {
      AnsiSequence q = ansi_sequence_len(s, n, pos, unended);
      pos += q.recognised ? q.length : 1;
      continue;
    }
    // ASCII fast path: measure while the units stay below 0x80.
    const std::uint64_t run_start = width;
    std::size_t i = pos;
    for (; i < n; ++i) {
      u = s[i];
      if (u >= 0x80 || u == kEscUnit) break;
      width += ascii_unit_width(u, tab);
      if (width > limit) return {width, true};
    }
    // A non-ASCII unit can belong to the same cluster as the ASCII unit before it, as a combining
    // accent does with its letter. The columns counted so far in this run are therefore taken back
    // and the run is measured again from pos; without the reset its ASCII part would count twice.
    if (i < n && u >= 0x80) {
      // The run holds non-ASCII text: the whole run, from its start, goes through the cluster walk.
      width = run_start;
      // The search can start at i because the loop above found no ESC between pos and i.
      TextRun run = find_run(s, n, i);
      bool done = grapheme_width_of_run(s + pos, run.end - pos, tab, [&](std::size_t, std::size_t, std::uint64_t w) {
        width += w;
        return width <= limit;
      });
      if (!done) return {width, true};
      pos = run.end;
    } else {
      pos = i;
    }
  }
  return {width, width > limit};
}

// Adds up the widths of the decoded code points, so an empty cluster has width 0. The tab width is
// not clamped here, unlike in visible_width.
std::uint64_t grapheme_width(std::string_view c, std::uint32_t tab) {
  if (c.size() == 1 && c[0] == '\t') return tab;
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < c.size();) {
    auto [cp, len] = vorn::base::utf8::decode_at(c, i);
    w += cp == 9 ? tab : char_width(cp);
    i += len;
  }
  return w;
}

std::uint64_t visible_width(std::u16string_view text, std::uint32_t tab) {
  return utf16_visible_width(text.data(), text.size(), NO_LIMIT, clamp_tab_width(tab)).width;
}

// ---- SGR state -------------------------------------------------------------------------------

void SgrState::apply(std::u16string_view p) {
  // ESC[m carries no parameters and means the same as ESC[0m.
  if (p.empty()) {
    reset();
    return;
  }
  const std::size_t n = p.size();
  std::size_t i = 0;
  // Passes over empty parameters and tells whether another one follows, so "1;;3" sets Bold and
  // Italic without a reset between them.
  auto skip_separators = [&] {
    while (i < n && p[i] == u';') ++i;
    return i < n;
  };
  // Reads one number and consumes the separator after it. Values too large for 32 bits stick at
  // the maximum instead of wrapping: in 4294967297 the last digit 7 meets v = 429496729, above the
  // bound 429496728, so the number does not turn into 1 and switch on Bold.
  auto read_param = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (; i < n && p[i] != u';'; ++i) {
      char16_t c = p[i];
      if (c >= u'0' && c <= u'9') {
        std::uint32_t d = c - u'0';
        v = v > (0xFFFFFFFFu - d) / 10 ? 0xFFFFFFFFu : v * 10 + d;
      }
    }
    if (i < n) ++i;
    return v;
  };
  while (i < n) {
    // Reached when only separators are left, so ";" alone resets. "1;" does not come here, because
    // reading the 1 also consumes its separator and ends the loop.
    if (!skip_separators()) {
      reset();
      return;
    }
    std::uint32_t v = read_param();
    switch (v) {
      case 0: reset(); break;
      case 1: flags |= Bold; break;
      case 2: flags |= Dim; break;
      case 3: flags |= Italic; break;
      case 4: flags |= Underline; break;
      case 5: flags |= Blink; break;
      case 7: flags |= Inverse; break;
      case 8: flags |= Hidden; break;
      case 9: flags |= Strike; break;
      case 21: flags &= ~Bold; break;
      // Bold and Dim are ended by the same code, so both bits go.
      case 22: flags &= ~(Bold | Dim); break;
      case 23: flags &= ~Italic; break;
      case 24: flags &= ~Underline; break;
      case 25: flags &= ~Blink; break;
      case 27: flags &= ~Inverse; break;
      case 28: flags &= ~Hidden; break;
      case 29: flags &= ~Strike; break;
      case 39: fg = 0; break;
      case 49: bg = 0; break;
      case 38:
      case 48: {
        // A 38 or 48 with nothing after it leaves the colours as they were.
        if (!skip_separators()) return;
        std::uint32_t mode = read_param();
        // Colours share one number in separate ranges: 0 for the default, 1 to 16 for the basic
        // colours, 256 to 511 for palette entries and 16777216 upwards for RGB. Palette entry 0
        // and RGB black thus differ from the default. 38;5;196 gives 452, and 38;2;255;128;0 gives
        // 33521664. write_sgr_color relies on these ranges.
        std::uint32_t color;
        if (mode == 5) {
          std::uint32_t index = skip_separators() ? read_param() : 0;
          color = 256 + index % 256;
        } else if (mode == 2) {
          std::uint32_t rgb[3] = {0, 0, 0};
          for (auto& component : rgb) {
            // Missing components stay 0. This break leaves only the loop over the components, so
            // the colour is still stored.
            if (!skip_separators()) break;
            component = read_param() % 256;
          }
          color = 16777216u + rgb[0] * 65536u + rgb[1] * 256u + rgb[2];
        } else {
          // Leaves the switch without storing a colour. Only the mode has been consumed, and later
          // parameters are read as codes of their own.
          break;
        }
        (v == 38 ? fg : bg) = color;
        break;
      }
      default:
        // Maps the normal colours to 1 to 8 and the bright ones to 9 to 16: 31 becomes 2 and 91
        // becomes 10. The background codes give the same numbers, and codes that match no range
        // are ignored.
        if (v >= 30 && v <= 37) fg = v - 29;
        else if (v >= 90 && v <= 97) fg = v - 81;
        else if (v >= 40 && v <= 47) bg = v - 39;
        else if (v >= 100 && v <= 107) bg = v - 91;
        break;
    }
  }
}

// Turns the stored number back into parameters, the reverse of SgrState::apply. Colour 2 gives 31,
// or 41 for base 48, and 452 gives 38;5;196. The caller passes the same `first` through flags and
// both colours, so separators appear only between parameters.
void write_sgr_color(std::u16string& out, std::uint32_t color, std::uint32_t base, bool& first) {
  if (color == 0) return;
  if (!first) out.push_back(u';');
  first = false;
  if (color <= 16) {
    std::uint32_t code = color <= 8 ? color + 29 : color + 81;
    append_decimal(out, base == 48 ? code + 10 : code);
  } else if (color < 16777216u) {
    append_decimal(out, base);
    out.append(u";5;");
    append_decimal(out, color % 256);
  } else {
    append_decimal(out, base);
    out.append(u";2;");
    // The mask removes the bit that marks RGB: 33521664 shifted by 16 is 511, and its low eight
    // bits are 255.
    append_decimal(out, (color >> 16) & 0xFF);
    out.push_back(u';');
    append_decimal(out, (color >> 8) & 0xFF);
    out.push_back(u';');
    append_decimal(out, color & 0xFF);
  }
}

void SgrState::write_prefix(std::u16string& out) const {
  // Returning early is needed for more than brevity: a bare ESC[m would reset the terminal's
  // styling. The sequence written below only switches things on, so it re-creates the state fully
  // just where the styling is at its default. Bold with colour 2 gives ESC[1;31m.
  if (empty()) return;
  out.push_back(kEscUnit);
  out.push_back(u'[');
  bool first = true;
  static constexpr std::pair<std::uint16_t, char16_t> codes[] = {
      {Bold, u'1'}, {Dim, u'2'}, {Italic, u'3'}, {Underline, u'4'},
      {Blink, u'5'}, {Inverse, u'7'}, {Hidden, u'8'}, {Strike, u'9'},
  };
  for (auto [bit, code] : codes) {
    if (!(flags & bit)) continue;
    if (!first) out.push_back(u';');
    first = false;
    out.push_back(code);
  }
  write_sgr_color(out, fg, 38, first);
  write_sgr_color(out, bg, 48, first);
  out.push_back(u'm');
}

// Leaves colours and other attributes on, and does not change the caller's state. The write_prefix
// that follows on the next line can therefore switch the decorations on again.
void close_line_decorations(std::uint16_t flags, std::u16string& out) {
  bool underline = flags & SgrState::Underline;
  bool strike = flags & SgrState::Strike;
  if (!underline && !strike) return;
  out.push_back(kEscUnit);
  out.push_back(u'[');
  if (underline) out.append(u"24");
  if (underline && strike) out.push_back(u';');
  if (strike) out.append(u"29");
  out.push_back(u'm');
}

// ---- slicing and extraction ------------------------------------------------------------------

namespace {

// Escape sequences met before the window's first taken unit, flushed when one is taken.
struct HeldSequences {
  // Holds positions and lengths, not text, so flush must get the same buffer the positions were
  // taken from. The list is borrowed and cleared on construction, which drops entries left by an
  // earlier call.
  std::vector<std::pair<std::size_t, std::size_t>>& list;
  explicit HeldSequences(std::vector<std::pair<std::size_t, std::size_t>>& l) : list(l) { list.clear(); }
  void flush(const char16_t* s, std::u16string& out) {
    for (auto [pos, len] : list) out.append(s + pos, len);
    list.clear();
  }
};

std::vector<std::pair<std::size_t, std::size_t>>& held_scratch() {
  // Kept per thread so that its capacity is reused between calls. Two HeldSequences alive on one
  // thread would share this list, so their uses must not nest.
  thread_local std::vector<std::pair<std::size_t, std::size_t>> held;
  return held;
}

}  // namespace

std::uint64_t slice_with_width(std::u16string_view line, std::uint32_t start_col, std::uint32_t width,
                               bool strict, std::uint32_t tab, std::u16string& out) {
  out.clear();
  if (width == 0) return 0;
  const char16_t* s = line.data();
  const std::size_t n = line.size();
  struct Slice : VisitorBase {
    const char16_t* s;
    // The sum of two 32-bit columns is kept in 64 bits, so a window near the top of the range does
    // not wrap.
    std::uint64_t start, end;
    bool strict;
    std::u16string& out;
    HeldSequences held;
    std::uint64_t col = 0, emitted = 0;
    // Tells a walk stopped at the window's end from one that ran out of text; only the former
    // leaves anything to look at after the walk.
    bool full = false;
    bool before_item() {
      if (col < end) return true;
      full = true;
      return false;
    }
    bool sequence(std::size_t pos, std::size_t len) {
      if (col < start) held.list.emplace_back(pos, len);
      else out.append(s + pos, len);
      return true;
    }
    bool lone_esc(std::size_t) {
      if (col >= start) out.push_back(kEscUnit);
      return true;
    }
    // A unit belongs to the window by its first column. With units of width 2, start 1 and width
    // 2, the first begins at column 0 and is dropped whole. The second covers columns 2 and 3
    // while the window ends before 3: strict drops it, otherwise it is kept. The column advances
    // either way, or later units would shift.
    bool unit(std::size_t pos, std::size_t len, std::uint64_t w) {
      if (col >= start && (!strict || col + w <= end)) {
        held.flush(s, out);
        out.append(s + pos, len);
        emitted += w;
      }
      col += w;
      return true;
    }
  } v{{}, s, start_col, std::uint64_t(start_col) + width, strict, out, HeldSequences(held_scratch())};
  std::size_t pos = walk_text(s, n, clamp_tab_width(tab), v);
  // For red "abcdef" followed by ESC[0m, a window of the first 3 columns stops at "d", passes over
  // "def" and still takes the ESC[0m. Text or a lone ESC after that ends the collection.
  if (v.full) {
    // Skip the rest of the run, then take the sequences that directly follow it (a reset).
    while (pos < n && s[pos] != kEscUnit) ++pos;
    UnendedScans unended;
    while (pos < n) {
      AnsiSequence q = ansi_sequence_len(s, n, pos, unended);
      if (!q.recognised) break;
      out.append(s + pos, q.length);
      pos += q.length;
    }
  }
  strip_trailing_nuls(out);
  return v.emitted;
}

SegmentWidths extract_segments(std::u16string_view line, std::uint32_t before_end, std::uint32_t after_start,
                               std::uint32_t after_width, bool strict, std::uint32_t tab,
                               std::u16string& before, std::u16string& after) {
  before.clear();
  after.clear();
  const char16_t* s = line.data();
  const std::size_t n = line.size();
  const std::uint64_t after_end = std::uint64_t(after_start) + after_width;
  struct Extract : VisitorBase {
    const char16_t* s;
    // With no columns wanted after the gap, limit is before_end and the walk ends there; otherwise
    // it runs to after_end.
    std::uint64_t before_end, after_start, after_end, limit;
    bool strict;
    std::u16string& before;
    std::u16string& after;
    HeldSequences held;
    SgrState state;
    std::uint64_t col = 0, before_width = 0, after_width = 0;
    bool started = false;
    bool before_item() { return col < limit; }
    // Sequences are copied to `after` only once its first unit is in. The styling from earlier
    // ones arrives through state.write_prefix, so copying them as well would repeat it.
    bool in_after() const { return started && col >= after_start && col < after_end; }
    bool sequence(std::size_t pos, std::size_t len) {
      // The state follows the whole walk, including the part before the gap and the gap itself,
      // because styling set there still applies where `after` begins.
      if (is_sgr_sequence(s + pos, len)) state.apply(std::u16string_view(s + pos + 2, len - 3));
      // Held sequences reach `before` only with a later unit of it. Those after its last unit are
      // left out, so `before` can end with styling still switched on.
      if (col < before_end) held.list.emplace_back(pos, len);
      else if (in_after()) after.append(s + pos, len);
      return true;
    }
    bool lone_esc(std::size_t) {
      if (col < before_end) before.push_back(kEscUnit);
      else if (in_after()) after.push_back(kEscUnit);
      return true;
    }
    // The strict flag affects only `after`. A wide unit that begins inside `before` is kept whole:
    // with before_end 3 and units of width 2, the second begins at column 2 and before_width
    // becomes 4.
    bool unit(std::size_t pos, std::size_t len, std::uint64_t w) {
      if (col < before_end) {
        held.flush(s, before);
        before.append(s + pos, len);
        before_width += w;
      } else if (col >= after_start && (!strict || col + w <= after_end)) {
        if (!started) {
          state.write_prefix(after);
          started = true;
        }
        after.append(s + pos, len);
        after_width += w;
      }
      col += w;
      return true;
    }
  } v{{}, s, before_end, after_start, after_end, after_width > 0 ? after_end : std::uint64_t(before_end),
      strict, before, after, HeldSequences(held_scratch()), SgrState{}};
  walk_text(s, n, clamp_tab_width(tab), v);
  strip_trailing_nuls(before);
  strip_trailing_nuls(after);
  return {v.before_width, v.after_width};
}

// ---- truncation ------------------------------------------------------------------------------

namespace {
constexpr const char* TOO_LONG = "Padded text exceeds the maximum string length";
}

base::Result<bool> truncate_to_width(std::u16string_view text, std::uint32_t max_width, Ellipsis ellipsis, bool pad,
                       std::uint32_t tab32, std::u16string& out) {
  const std::uint32_t tab = clamp_tab_width(tab32);
  const char16_t* s = text.data();
  const std::size_t n = text.size();
  // With max_width as the limit, measuring stops as soon as the text is known not to fit. If it
  // fits, the width is exact and can be used for padding.
  MeasuredWidth m = utf16_visible_width(s, n, max_width, tab);
  if (!m.exceeded) {
    if (!pad || m.width >= max_width) return false;
    // Tested before `out` is cleared, so this failure leaves the buffer as it was.
    if (n + (max_width - m.width) > MAX_TEXT_UNITS) return base::fail(TOO_LONG);
    out.clear();
    out.reserve(n + (max_width - m.width));
    out.append(text);
    out.append(std::size_t(max_width - m.width), u' ');
    strip_trailing_nuls(out);
    return true;
  }
  std::u16string_view dots = ellipsis == Ellipsis::Unicode ? std::u16string_view(u"\u2026", 1)
                             : ellipsis == Ellipsis::Ascii ? std::u16string_view(u"...", 3)
                                                           : std::u16string_view();
  const std::uint64_t e = dots.size();  // every ellipsis unit is one column
  out.clear();
  if (e < max_width) {
    // Leaves room for the ellipsis: 10 columns with "..." keep at most 7 columns of text.
    const std::uint64_t target = max_width - e;
    out.reserve(std::min<std::size_t>(std::size_t(2) * max_width, n) + dots.size() + 8);
    struct Truncate : VisitorBase {
      const char16_t* s;
      std::uint64_t target;
      std::u16string& out;
      std::uint64_t kept = 0;
      // Set by any copied SGR sequence. A reset then goes before the ellipsis, so that neither it
      // nor the padding takes on the text's styling.
      bool style = false;
      bool sequence(std::size_t pos, std::size_t len) {
        out.append(s + pos, len);
        if (is_sgr_sequence(s + pos, len)) style = true;
        return true;
      }
      bool lone_esc(std::size_t) {
        out.push_back(kEscUnit);
        return true;
      }
      bool unit(std::size_t pos, std::size_t len, std::uint64_t w) {
        // A wide unit can stop the walk one column short. With units of width 2, max_width 6 and
        // "...", the target is 3, so one unit is kept and 2 + 3 columns leave one for the padding
        // below.
        if (kept + w > target) return false;
        out.append(s + pos, len);
        kept += w;
        return true;
      }
      // An ASCII run copied whole ends the walk once the target is reached; a non-ASCII run
      // does not, so the sequences right after it are still copied.
      bool run_done(bool ascii) { return !(ascii && kept >= target); }
    } v{{}, s, target, out};
    walk_text(s, n, tab, v);
    if (v.style) out.append(u"\x1b[0m");
    out.append(dots);
    if (pad && v.kept + e < max_width) {
      // Unlike the earlier size check, this one fails after text has been written, so `out` then
      // holds a partial result.
      if (out.size() + (max_width - v.kept - e) > MAX_TEXT_UNITS) return base::fail(TOO_LONG);
      out.append(std::size_t(max_width - v.kept - e), u' ');
    }
  } else {
    // Here the ellipsis alone fills the width or is too wide for it, and no text is kept: "..." in
    // 2 columns becomes "..".
    out.append(dots.substr(0, max_width));
    if (pad && out.size() < max_width) out.append(max_width - out.size(), u' ');
  }
  strip_trailing_nuls(out);
  return true;
}

// ---- wrapping --------------------------------------------------------------------------------

namespace {

// Finished lines and the current one share out.text; the current line is its tail from line_start
// on. Finishing a line only records its span and moves line_start, so text must be appended at the
// end and nothing before line_start may change.
struct LineBuilder {
  WrappedLines& out;
  std::size_t line_start;  // start of the current line C in out.text

  std::size_t current_size() const { return out.text.size() - line_start; }
  void finish() {
    out.spans.emplace_back(line_start, out.text.size());
    line_start = out.text.size();
  }
  void trim_current_spaces() {
    while (out.text.size() > line_start && out.text.back() == u' ') out.text.pop_back();
  }
};

// Breaks a word wider than the line into pieces; all but the last become lines, the last stays
// as the current line. Returns the width of the last piece.
std::uint64_t break_long_token(const char16_t* t, std::size_t n, std::uint64_t width, std::uint32_t tab,
                               SgrState& state, LineBuilder& lb) {
  // The caller has ended any non-empty line before this, so the word starts on an empty one and
  // needs the current styling written first.
  state.write_prefix(lb.out.text);
  struct Break : VisitorBase {
    const char16_t* t;
    std::uint64_t width;
    SgrState& state;
    LineBuilder& lb;
    std::uint64_t pw = 0;
    bool sequence(std::size_t pos, std::size_t len) {
      lb.out.text.append(t + pos, len);
      if (is_sgr_sequence(t + pos, len)) state.apply(std::u16string_view(t + pos + 2, len - 3));
      return true;
    }
    bool lone_esc(std::size_t) {
      lb.out.text.push_back(kEscUnit);
      return true;
    }
    bool unit(std::size_t pos, std::size_t len, std::uint64_t u) {
      // Tested before the unit is added, so the last piece stays open for what follows. At width
      // 4, "abcdefghij" finishes "abcd" and "efgh", leaves "ij" and returns 2.
      if (pw + u > width) {
        close_line_decorations(state.flags, lb.out.text);
        lb.finish();
        state.write_prefix(lb.out.text);
        pw = 0;
      }
      lb.out.text.append(t + pos, len);
      pw += u;
      return true;
    }
  } v{{}, t, width, state, lb};
  walk_text(t, n, tab, v);
  return v.pw;
}

// Cuts a line into tokens, runs of spaces and runs of other units, and calls
// on_token(begin, end, whitespace) for each. Escape sequences are not units: they go with the
// unit after them (those at the end stay with the last token), so every token is a contiguous
// slice of the line. A lone ESC is a non-space unit.
template <class OnToken>
void split_wrap_tokens(const char16_t* s, std::size_t n, OnToken&& on_token) {
  std::size_t token_start = 0;
  // Sequences wait here until the next unit shows which token they belong to. In "ab", ESC[1m, a
  // space and "cd", the tokens are [0, 2), [2, 7) and [7, 9): the sequence goes with the space.
  std::size_t pending = n;  // start of the sequences waiting for the next unit, n when none
  bool space_class = false;
  bool has_units = false;
  std::size_t pos = 0;
  UnendedScans unended;
  while (pos < n) {
    if (s[pos] == kEscUnit) {
      AnsiSequence q = ansi_sequence_len(s, n, pos, unended);
      if (q.recognised) {
        if (pending == n) pending = pos;
        pos += q.length;
        continue;
      }
    }
    // Only U+0020 separates words; a TAB counts as part of a word.
    bool space = s[pos] == u' ';
    if (space != space_class) {
      std::size_t boundary = pending != n ? pending : pos;
      if (boundary > token_start) on_token(token_start, boundary, space_class || !has_units);
      token_start = boundary;
      space_class = space;
      has_units = false;
    }
    pending = n;
    has_units = true;
    ++pos;
  }
  if (n > token_start) on_token(token_start, n, space_class || !has_units);
}

void wrap_single_line(const char16_t* s, std::size_t n, std::uint64_t width, std::uint32_t tab,
                      WrappedLines& out) {
  // Remembers where this line's spans begin, so the trimming at the end leaves those of earlier
  // source lines alone.
  const std::size_t first_line = out.spans.size();
  LineBuilder lb{out, out.text.size()};
  SgrState state;
  std::uint64_t cw = 0;

  auto on_token = [&](std::size_t ts, std::size_t te, bool whitespace) {
    const char16_t* t = s + ts;
    const std::size_t tn = te - ts;
    std::uint64_t w = utf16_visible_width(t, tn, NO_LIMIT, tab).width;
    // Only words are broken up. A run of spaces wider than the line goes on to the branch below.
    if (!whitespace && w > width) {
      if (lb.current_size() != 0) {
        close_line_decorations(state.flags, out.text);
        lb.finish();
      }
      cw = break_long_token(t, tn, width, tab, state, lb);
      // Returns before apply_sgr_sequences because break_long_token has already applied the word's
      // sequences to the state.
      return;
    }
    // At width 5, "ab cdef" has 3 columns used when "cdef" arrives; 3 + 4 is too many, so the line
    // ends as "ab" and the word starts the next. Spaces that do not fit are dropped instead of
    // opening the new line. The test for cw != 0 keeps a token that meets an empty line from
    // ending it first.
    if (cw != 0 && cw + w > width) {
      lb.trim_current_spaces();
      close_line_decorations(state.flags, out.text);
      lb.finish();
      state.write_prefix(out.text);
      if (whitespace) {
        cw = 0;
      } else {
        out.text.append(t, tn);
        cw = w;
      }
    } else {
      out.text.append(t, tn);
      cw += w;
    }
    // Applied last because the prefix written above must describe the styling before this token;
    // the token's text brings its own sequences.
    apply_sgr_sequences(t, tn, state);
  };

  split_wrap_tokens(s, n, on_token);

  if (lb.current_size() != 0) lb.finish();
  for (std::size_t i = first_line; i < out.spans.size(); ++i) {
    // Moves only the end of the span. The spaces stay in the buffer, so the positions of the other
    // spans remain valid.
    auto& [b, e] = out.spans[i];
    while (e > b && out.text[e - 1] == u' ') --e;
  }
  if (out.spans.size() == first_line) out.spans.emplace_back(out.text.size(), out.text.size());
}

}  // namespace

void wrap_text_with_ansi(std::u16string_view text, std::uint32_t width, std::uint32_t tab32, WrappedLines& out) {
  out.clear();
  const std::uint32_t tab = clamp_tab_width(tab32);
  const char16_t* s = text.data();
  const std::size_t n = text.size();
  out.text.reserve(n + 16);
  if (n == 0) {
    out.spans.emplace_back(0, 0);
    return;
  }
  thread_local std::u16string prefixed;
  SgrState carried;
  std::size_t ls = 0;
  while (true) {
    // A newline at the end yields a last empty line: for "a\n" the second turn starts at n, finds
    // nothing and adds an empty span before the loop ends.
    const char16_t* nl = std::find(s + ls, s + n, u'\n');
    const std::size_t le = std::size_t(nl - s);
    const char16_t* buf = s + ls;
    std::size_t len = le - ls;
    // Later lines start with the styling still open from the lines above, so each can be drawn by
    // itself. For red "red\nblue" the second line becomes ESC[31mblue. An empty line then holds
    // just the prefix.
    if (!out.spans.empty() && !carried.empty()) {
      prefixed.clear();
      carried.write_prefix(prefixed);
      prefixed.append(buf, len);
      buf = prefixed.data();
      len = prefixed.size();
    }
    if (len == 0) {
      out.spans.emplace_back(out.text.size(), out.text.size());
    } else if (!utf16_visible_width(buf, len, width, tab).exceeded) {
      // A line that fits is copied as it stands, including its trailing spaces; only
      // wrap_single_line trims them.
      std::size_t b = out.text.size();
      out.text.append(buf, len);
      out.spans.emplace_back(b, out.text.size());
    } else {
      wrap_single_line(buf, len, width, tab, out);
    }
    // Reads the source line and not buf, whose prefix came from `carried` in the first place.
    apply_sgr_sequences(s + ls, le - ls, carried);
    if (le >= n) break;
    ls = le + 1;
  }
  // Trailing U+0000 units are cut by moving span ends, since the lines share one buffer and
  // removing units would shift the later ones.
  for (auto& [b, e] : out.spans) {
    while (e > b && out.text[e - 1] == 0) --e;
  }
}

}  // namespace vorn::term
