// docker, kubectl, helm: log views squeezed, listings cut to their first
// rows, image-layer and build-step progress dropped.
#include <string>
#include <string_view>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

std::string squeeze_log_output(std::string_view text);
std::string summarize_table_rows(std::string_view text, uint64_t limit);
std::string drop_container_progress(std::string_view text);

namespace {

bool has_word(std::string_view command, std::string_view word) {
  for (auto w : split_white_space(command))
    if (w == word) return true;
  return false;
}

// "-o FORMAT", "-oFORMAT", "--output FORMAT" or "--output=FORMAT": the
// user asked for a format of their own (yaml, json, wide, name, ...).
bool has_output_format(std::string_view command) {
  for (auto w : split_white_space(command))
    if (w == "-o" || w == "--output" || w.starts_with("--output=") || (w.starts_with("-o") && w.size() > 2 && w[2] != '-'))
      return true;
  return false;
}

std::string general_shortening(std::string_view s) { return head_tail_lines(collapse_repeated_lines(s), 120, 80); }

}  // namespace

bool containers_has_filter(std::optional<std::string_view> subcommand) {
  if (!subcommand) return false;
  for (std::string_view s : {"ps", "ls", "get", "logs", "pull", "push", "list", "lint", "build", "images", "status",
                             "compose", "install", "upgrade", "describe", "template"})
    if (*subcommand == s) return true;
  return false;
}

std::string squeeze_log_output(std::string_view text) {
  std::string out;
  bool previous_blank = false;
  for (auto line : split_lines(text)) {
    bool blank = trim(line).empty();
    if (blank) {
      if (!previous_blank) out += "\n";
    } else {
      out += line;
      out += "\n";
    }
    previous_blank = blank;
  }
  return head_tail_lines(collapse_repeated_lines(out), 120, 80);
}

std::string summarize_table_rows(std::string_view text, uint64_t limit) {
  auto lines = split_lines(text);
  if (lines.size() <= limit + 1) return std::string(text);
  std::string out(trim_end(lines[0]));
  out += "\n" + std::to_string(lines.size() - 1) + " rows\n";
  for (size_t i = 1; i <= limit; ++i) {
    out += trim_end(lines[i]);
    out += "\n";
  }
  out += "… " + std::to_string(lines.size() - 1 - limit) + " more rows\n";
  return out;
}

std::string drop_container_progress(std::string_view text) {
  std::string out;
  for (auto line : split_lines(text)) {
    auto t = trim(line);
    if (t.empty() || t.starts_with("=> ") || (t.starts_with('#') && contains(t, "DONE"))) continue;
    bool layer = false;
    for (std::string_view p : {"Pulling fs layer", "Download complete", "Extracting", "Waiting", "Verifying Checksum"})
      layer = layer || contains(t, p);
    if (layer) continue;
    out += trim_end(line);
    out += "\n";
  }
  return head_tail_lines(collapse_repeated_lines(out), 120, 80);
}

MinimizeOutcome filter_containers(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::string_view sub = context.subcommand.value_or("");
  auto program = context.program;
  std::string r;
  if (program == "docker") {
    if (sub == "logs" || has_word(context.command, "logs"))
      r = squeeze_log_output(s);
    else if (exit_code != 0)
      r = std::move(s);
    else if (sub == "images" || sub == "ps" || has_word(context.command, "images") || has_word(context.command, "ps"))
      r = summarize_table_rows(s, 12);
    else
      r = drop_container_progress(s);
  } else if (program == "kubectl") {
    if (sub == "logs")
      r = squeeze_log_output(s);
    else if (exit_code != 0)
      r = std::move(s);
    else if (sub == "get")
      // A table only when no output format was asked for: YAML and JSON
      // documents must reach the agent whole.
      r = has_output_format(context.command) ? std::move(s) : summarize_table_rows(s, 20);
    else if (sub == "describe")
      r = general_shortening(s);
    else
      r = drop_container_progress(s);
  } else if (program == "helm") {
    if (exit_code != 0)
      r = std::move(s);
    else if (sub == "ls" || sub == "list" || sub == "status")
      r = has_output_format(context.command) ? std::move(s) : summarize_table_rows(s, 20);
    else if (sub == "lint" || sub == "install" || sub == "upgrade" || sub == "template")
      r = drop_container_progress(s);
    else
      r = general_shortening(s);
  } else {
    r = std::move(s);
  }
  return filter_outcome(output, std::move(r));
}

}  // namespace vorn::shell::minimizer
