#pragma once
// Secrets in what a command printed: the values under secret-looking names
// in environment listings (env, printenv, export -p, declare, set) and env
// files, and credentials recognisable by their shape wherever they stand
// (URL passwords, webhook URLs, tokens with a known prefix). Masking keeps
// every name and every line that is not part of a secret value.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorn::shell::minimizer {

// How a listing writes its values.
enum class ListingForm {
  Raw,    // env, printenv: NAME=value as stored; a value may run over several lines
  Shell,  // declare -p, export -p, set, env files: values quoted as the shell reads them
};

struct ListingLine {
  std::string text;
  bool changed = false;
};

// The names an environment listing masks: a secret word anywhere in the name, whatever the case.
bool is_secret_name(std::string_view name);
// The names whose values are masked wherever they occur: a secret word is a whole segment of
// the name (split at "_", "-", ".", and case changes) not followed by one that makes it a
// setting about the secret (PASSWORD_MIN_LENGTH).
bool is_value_secret_name(std::string_view name);
// Whether a value could be a credential rather than ordinary text: 8 characters or more, and
// not a plain word or words, a number, a path or a URL.
bool could_be_credential(std::string_view value);
// Letters alone, in words of one case or capitalised, between blanks, "-", "_", ".", ",", "/".
bool is_plain_words(std::string_view value);
// Every ':'-separated piece begins like a path, and no white space.
bool is_plain_path(std::string_view value);
// The value's first and last two characters around "[redacted]", or
// "[redacted]" alone for a short value; a value masked already stays.
std::string mask_secret(std::string_view value);
// URL passwords, webhook paths and prefixed tokens masked wherever they stand.
std::string mask_credential_shapes(std::string_view text);
// The lines of a listing with the secret values masked; with `shorten`, long
// ordinary values are cut to their first 80 characters and their length.
std::vector<ListingLine> mask_listing_lines(std::string_view text, ListingForm form, bool shorten);
// The same lines, each with a line feed, appended to `out`; true when one
// changed. `lines`, when given, gets their count.
bool append_masked_listing(std::string& out, std::string_view text, ListingForm form, bool shorten,
                           size_t* lines = nullptr);

// Whether `command` prints an environment listing or an env file somewhere
// (a pipeline stage or a command of a list).
bool prints_secret_listing(std::string_view command);
// The output of such a command with its secrets masked; nothing when the
// command prints no listing or nothing in the output needed masking.
std::optional<std::string> mask_secret_listing(std::string_view command, std::string_view output);

// The values a run must never show, whatever prints them: the value of a
// variable under a secret name (each line of one that spans lines), and
// credentials recognisable by their shape in any variable's value. A value
// shorter than 8 characters or a plain path is left out: masking it
// wherever it occurs would hide ordinary text.
class SecretValues {
 public:
  struct Pattern {
    std::string text;    // what is looked for
    std::string masked;  // what stands in its place
  };
  void add_variable(std::string_view name, std::string_view value);
  const std::vector<Pattern>& patterns() const { return patterns_; }

 private:
  friend class SecretValueScan;
  void add_value(std::string_view value);
  void add_text(std::string_view text);
  void add_credentials(std::string_view value);
  void add(std::string text, std::string masked);
  std::vector<Pattern> patterns_;
  std::unordered_set<std::string> seen_;
};

// The values of a run looked for in its output while the command still writes it, a stretch
// of whole lines at a time, so that little is left to look through once it ends.
class SecretScanAhead {
 public:
  // Null when there is nothing to look for, or when a value holds a line feed (its occurrence
  // could span two stretches).
  static std::unique_ptr<SecretScanAhead> open(const SecretValues& values);
  ~SecretScanAhead();
  SecretScanAhead(const SecretScanAhead&) = delete;
  SecretScanAhead& operator=(const SecretScanAhead&) = delete;

  // Looks through the bytes of `text` from where the last call stopped up to `end`, which
  // follows a line feed. The text only grows and stays in place; one that moves is no
  // longer looked through.
  void advance(std::string_view text, size_t end);

 private:
  struct State;
  explicit SecretScanAhead(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend std::optional<std::string> mask_secret_values(std::string_view, const SecretValues*, std::string_view,
                                                       const SecretScanAhead*);
};

// `text` with every occurrence of a secret value masked: the run's own
// (`values`, which may be absent) and those that the NAME=value lines of
// `printed` hold (an env file printed any way); `printed` is the output as
// the command wrote it, `text` the same output with listings masked
// already. Nothing when no value occurs. `ahead`, when given, looked for
// the run's values in the text while it came: only the rest is looked
// through, unless the values differ now.
std::optional<std::string> mask_secret_values(std::string_view text, const SecretValues* values,
                                              std::string_view printed, const SecretScanAhead* ahead = nullptr);
inline std::optional<std::string> mask_secret_values(std::string_view output, const SecretValues* values) {
  return mask_secret_values(output, values, output);
}

}  // namespace vorn::shell::minimizer
