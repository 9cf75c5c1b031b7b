// aws, curl, wget, psql: transfer meters and connection chatter dropped,
// ASCII tables compacted to tab-separated rows, database errors kept.
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

// Shortens the captured output of four command-line tools. filter_data_tools strips terminal
// escapes, then branches on the program name: curl and wget text only loses its progress lines,
// aws text loses them and is then compacted if it holds a table, and psql text goes to
// psql_result, which picks a table, expanded-record or plain rendering. Because those renderings
// cap rows and lines, psql_result finishes by putting lost error lines back at the front. The line
// classifiers work on trimmed lines, and nothing is kept between calls.
std::string drop_transfer_progress(std::string_view text);
// Declared ahead because psql_result calls it before its definition further down.
std::string prepend_missing_diagnostics(std::string_view stripped, std::string_view shortened);

namespace {

using vorn::base::is_ascii_digit;

// Bytes outside a-z pass through unchanged, so multi-byte characters stay intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// At least one dash or equals sign is required: "---+---" is a rule, while "| | |" is a row of
// empty cells and must stay.
bool is_table_rule_line(std::string_view t) {
  if (t.empty()) return false;
  bool dash = false;
  for (char c : t) {
    if (c != ' ' && c != '+' && c != '-' && c != '=' && c != '|') return false;
    dash = dash || c == '-' || c == '=';
  }
  return dash;
}

bool is_diagnostic_line(std::string_view t) {
  std::string u = ascii_upper(t);
  // All but EXCEPTION must open the line. "LINE " carries its space so that a word such as "lines"
  // does not match.
  for (std::string_view p : {"ERROR", "FATAL", "PANIC", "DETAIL", "HINT", "LINE ", "SQLSTATE", "AN ERROR OCCURRED"})
    if (u.starts_with(p)) return true;
  return contains(u, "EXCEPTION");
}

// " row" covers both "(1 row)" and "(25 rows)"; the digit test rejects a bracketed remark without
// a count.
bool is_row_count_line(std::string_view t) {
  if (!t.starts_with('(') || !t.ends_with(')') || !contains(t, " row")) return false;
  for (char c : t)
    if (is_ascii_digit(c)) return true;
  return false;
}

bool is_expanded_record_header(std::string_view t) {
  if (t.size() < 10 || !t.starts_with("-[ RECORD ")) return false;
  auto close = t.find(" ]");
  if (close == std::string_view::npos) return false;
  // After " ]" there must be at least one dash and nothing but dashes, as in "-[ RECORD 1 ]----".
  auto rest = t.substr(close + 2);
  if (rest.empty()) return false;
  for (char c : rest)
    if (c != '-') return false;
  return true;
}

// Accepts a line such as "50K .......... 12% 1.2M 3s": a size in K or M first, then at least one
// word made of dots and a percentage. Both are needed, so ordinary text that starts with "50K"
// stays.
bool is_dot_progress_line(std::string_view t) {
  auto words = split_white_space(t);
  if (words.empty()) return false;
  auto first = words[0];
  if (first.size() < 2 || (first.back() != 'K' && first.back() != 'M') || !is_ascii_digits(first.substr(0, first.size() - 1)))
    return false;
  bool dots = false;
  std::string_view last_percent;
  for (size_t i = 1; i < words.size(); ++i) {
    auto w = words[i];
    if (w.find_first_not_of('.') == std::string_view::npos) dots = true;
    if (w.ends_with('%')) last_percent = w;
  }
  if (!dots || last_percent.empty()) return false;
  auto digits_end = last_percent.find('%');
  return digits_end > 0 && is_ascii_digits(last_percent.substr(0, digits_end)) &&
         last_percent.substr(digits_end).find_first_not_of('%') == std::string_view::npos;
}

// A size or rate cell of the meter: digits with an optional fraction and
// one unit letter ("0", "28.6M", "9922k").
bool is_meter_number(std::string_view w) {
  if (w.empty() || !is_ascii_digit(w[0])) return false;
  // The first character is known to be a digit, so removing one unit letter never empties the
  // word.
  if (std::string_view("kKMGTPE").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  bool dot = false;
  for (char c : w) {
    // Only one dot is let through; a second falls to the digit test, so "1.2.3" is rejected.
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (!is_ascii_digit(c)) return false;
  }
  return !w.empty();
}

bool is_meter_time(std::string_view w) {
  if (w == "--:--:--") return true;
  // The colon keeps a plain number from passing as a time, which is_meter_row relies on to tell
  // the columns apart.
  if (!contains(w, ":")) return false;
  for (char c : w)
    if (!is_ascii_digit(c) && c != ':' && c != 'd') return false;
  return true;
}

// One redraw of the transfer meter: % done, total, % received, received,
// % sent, sent, two speeds, three times and the current speed.
bool is_meter_row(const std::vector<std::string_view>& w) {
  // The exact word count and the kind of every column must fit, as in "100 1256 100 1256 0 0 9922
  // 0 --:--:-- --:--:-- --:--:-- 9968". A row of twelve plain numbers fails at columns 8 to 10.
  if (w.size() != 12) return false;
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 11u})
    if (!is_meter_number(w[i])) return false;
  return is_meter_time(w[8]) && is_meter_time(w[9]) && is_meter_time(w[10]);
}

// A bar such as "name  45%[=====>     ]  1.2M  3.4MB/s  eta 2s" or a row of
// "#" ending in a percentage.
bool is_bar_line(std::string_view t) {
  auto open = t.find("%[");
  // Once "%[" is found, the bar between the brackets alone decides; the text around it is not
  // looked at.
  if (open != std::string_view::npos) {
    auto close = t.find(']', open);
    if (close == std::string_view::npos) return false;
    auto bar = t.substr(open + 2, close - open - 2);
    return bar.find_first_not_of("=>-< ") == std::string_view::npos;
  }
  auto words = split_white_space(t);
  // Two words are the minimum, so a bare "45%" is kept while "##### 45.2%" is dropped.
  if (words.size() < 2 || !words.back().ends_with('%')) return false;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i].find_first_not_of('#') != std::string_view::npos) return false;
  auto pct = words.back().substr(0, words.back().size() - 1);
  return is_meter_number(pct);
}

bool is_wget_request_line(const std::vector<std::string_view>& w) {
  // The first two words are a time stamp enclosed in double dashes, the third is the URL.
  return w.size() == 3 && w[0].starts_with("--") && w[1].ends_with("--") && contains(w[2], "://");
}

bool is_progress_piece(std::string_view t) {
  auto words = split_white_space(t);
  // Most of the fixed phrases are tested at the start and again further in, so that a line of real
  // content sharing only the first word is kept.
  if (t.starts_with("% Total") && contains(t, "% Received")) return true;
  if (words.size() >= 2 && words[0] == "Dload" && words[1] == "Upload") return true;
  if (is_meter_row(words) || is_wget_request_line(words) || is_bar_line(t) || is_dot_progress_line(t)) return true;
  if (t.starts_with("Resolving ") && contains(t, "...")) return true;
  if (t.starts_with("Connecting to ") && contains(t, "...")) return true;
  // Only the start is tested, so the status text after the dots goes with the line.
  if (t.starts_with("HTTP request sent, awaiting response...")) return true;
  if (t.starts_with("Length: ") && words.size() >= 2 && (is_ascii_digits(words[1]) || words[1] == "unspecified")) return true;
  if (t.starts_with("Saving to: ") && (contains(t, "‘") || contains(t, "'"))) return true;
  if (t.starts_with("Downloaded: ") && contains(t, " files, ")) return true;
  return false;
}

// Turns "| a |  | b |" into "a", an empty field and "b" with tabs between them. Inner empty cells
// are written out so that the later columns keep their position.
std::string row_text(std::string_view t) {
  while (t.starts_with('|')) t.remove_prefix(1);
  while (t.ends_with('|')) t.remove_suffix(1);
  std::string out;
  size_t start = 0;
  bool first = true;
  while (true) {
    auto bar = t.find('|', start);
    auto cell = trim(t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (!first) out += '\t';
    out += cell;
    first = false;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Finds the border of a one-column table: "+------+" has no "-+-" inside, which is the other sign
// of a table the callers look for.
bool has_box_border(std::string_view text) {
  for (auto line : split_lines(text)) {
    auto t = trim(line);
    if (t.size() >= 2 && t.starts_with('+') && t.ends_with('+') && contains(t, "-")) return true;
  }
  return false;
}

std::string aws_table(std::string_view p) {
  std::vector<std::string> kept;
  uint64_t c = 0;
  bool header = false;
  for (auto line : split_lines(p)) {
    auto t = trim(line);
    // Rules and blank lines are skipped before the header test, so the first line with content
    // becomes the header, whatever it is.
    if (t.empty() || is_table_rule_line(t)) continue;
    std::string row = contains(t, "|") ? row_text(t) : std::string(t);
    if (!header) {
      kept.push_back(std::move(row));
      header = true;
      continue;
    }
    // The header is not counted, so up to 41 lines come before the limit takes effect.
    ++c;
    // An error row is kept past the limit, written bare or inside cells.
    if (c <= 40 || is_diagnostic_line(t) || is_diagnostic_line(row)) kept.push_back(std::move(row));
  }
  if (c > 40) kept.push_back("… " + std::to_string(c - 40) + " more rows");
  return join_lines(kept);
}

// The order of the tests matters: counts and diagnostics are taken out before the bar test, so an
// error line containing "|" stays whole and uses up no row. The header flag and the row counter
// run over the whole text, not over each result in it.
std::string psql_table(std::string_view s) {
  std::vector<std::string> body, footer;
  bool header = false;
  uint64_t c = 0;
  for (auto line : split_lines(s)) {
    auto t = trim(line);
    if (t.empty() || is_table_rule_line(t)) continue;
    if (is_row_count_line(t)) {
      // Held back so that the count follows the "more rows" note at the end.
      footer.emplace_back(t);
    } else if (is_diagnostic_line(t)) {
      body.emplace_back(t);
    } else if (contains(t, "|")) {
      if (!header) {
        body.push_back(row_text(t));
        header = true;
      } else if (++c <= 30) {
        body.push_back(row_text(t));
      }
    } else {
      body.emplace_back(t);
    }
  }
  // The counter went on past the limit: 45 data rows give the header, 30 rows and "... +15 more
  // rows".
  if (c > 30) body.push_back("... +" + std::to_string(c - 30) + " more rows");
  for (auto& f : footer) body.push_back(std::move(f));
  return join_lines(body);
}

// Gathers a record header and its fields in `record`, which flush joins into one line when the
// next header or the end of the text arrives.
std::string psql_expanded(std::string_view s) {
  std::vector<std::string> body, record, footer;
  uint64_t r = 0;
  auto flush = [&] {
    if (record.empty()) return;
    // At this point r is the number of the record being flushed, since the caller raises it only
    // afterwards. Raising it first would lose record 30.
    if (r <= 30) {
      std::string line;
      for (size_t i = 0; i < record.size(); ++i) line += (i ? " " : "") + record[i];
      body.push_back(std::move(line));
    }
    record.clear();
  };
  for (auto line : split_lines(s)) {
    auto t = trim(line);
    if (t.empty()) continue;
    if (is_row_count_line(t)) {
      footer.emplace_back(t);
    } else if (is_expanded_record_header(t)) {
      flush();
      record.emplace_back(t);
      ++r;
    } else if (record.empty() && is_diagnostic_line(t)) {
      // Reached only between records; inside one, a line with a bar is taken as a field.
      body.emplace_back(t);
    } else if (contains(t, "|")) {
      auto bar = t.find('|');
      // Split at the first bar only, so "path | a|b" becomes "path=a|b".
      record.push_back(std::string(trim(t.substr(0, bar))) + "=" + std::string(trim(t.substr(bar + 1))));
    } else if (record.empty()) {
      body.emplace_back(t);
    }
  }
  // The last record has no header after it to trigger its flush.
  flush();
  if (r > 30) body.push_back("... +" + std::to_string(r - 30) + " more records");
  for (auto& f : footer) body.push_back(std::move(f));
  return join_lines(body);
}

std::string psql_plain(std::string_view s) {
  std::string out;
  for (auto line : split_lines(s)) {
    size_t n = char_count(line);
    // Keeps 250 characters from each end, so a line of 620 reports 120 omitted.
    if (n > 500) {
      out += first_chars(line, 250);
      out += " … " + std::to_string(n - 500) + " chars omitted … ";
      out += last_chars(line, 250);
    } else {
      out += line;
    }
    out += "\n";
  }
  return count_lines(out) > 120 ? head_tail_lines(out, 80, 40) : out;
}

std::string psql_result(std::string_view s, int32_t exit_code) {
  if (trim(s).empty()) return {};
  bool table = false, expanded = false;
  for (auto line : split_lines(s)) table = table || contains(line, "-+-");
  // Tried only when no "-+-" was seen. A table takes precedence over expanded records, which are
  // looked for only when both table tests fail.
  if (!table) table = has_box_border(s);
  if (!table)
    for (auto line : split_lines(s)) expanded = expanded || is_expanded_record_header(trim(line));
  std::string p = table ? psql_table(s) : expanded ? psql_expanded(s) : psql_plain(s);
  // A failed run gets a second cap over the whole result, after repeats are collapsed so that they
  // do not use up its lines.
  if (exit_code != 0) p = head_tail_lines(collapse_repeated_lines(p), 80, 40);
  // Compares against the uncut text, so a diagnostic lost in any step above returns.
  return prepend_missing_diagnostics(s, p);
}

}  // namespace

bool data_tools_has_filter(std::string_view program) {
  return program == "aws" || program == "curl" || program == "wget" || program == "psql";
}

std::string drop_transfer_progress(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The piece keeps its line ending and is copied as it stands when kept; only the trimmed body
    // is classified. A last line without a newline ends at the text's end.
    auto piece = text.substr(pos, end - pos);
    pos = end;
    auto body = piece;
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body.ends_with('\r')) body.remove_suffix(1);
    auto t = trim(body);
    if (!t.empty() && is_progress_piece(t)) continue;
    out += piece;
  }
  return out;
}

std::string prepend_missing_diagnostics(std::string_view stripped, std::string_view shortened) {
  std::unordered_set<std::string_view> seen;
  // The set holds views into both arguments and copies no text.
  for (auto k : split_lines(shortened)) seen.insert(trim(k));
  std::vector<std::string_view> missing;
  for (auto line : split_lines(stripped)) {
    auto t = trim(line);
    // One insert does two jobs: it fails for a line that survived the shortening and for a repeat
    // of one already collected, so each missing diagnostic is added once, in its original order.
    if (is_diagnostic_line(t) && seen.insert(t).second) missing.push_back(t);
  }
  if (missing.empty()) return std::string(shortened);
  std::string out;
  for (auto m : missing) {
    out += m;
    out += "\n";
  }
  out += trim_end(shortened);
  out += "\n";
  return out;
}

MinimizeOutcome filter_data_tools(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::string r;
  if (context.program == "curl" || context.program == "wget") {
    r = drop_transfer_progress(s);
  } else if (context.program == "aws") {
    r = drop_transfer_progress(s);
    bool table = false;
    for (auto line : split_lines(r)) table = table || contains(line, "-+-");
    // aws_table builds a new string, so r is read in full before the result replaces it.
    if (table || has_box_border(r)) r = aws_table(r);
  } else if (context.program == "psql") {
    r = psql_result(s, exit_code);
  } else {
    r = std::move(s);
  }
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
