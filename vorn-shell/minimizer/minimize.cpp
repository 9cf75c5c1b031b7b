#include "vorn-shell/minimizer/minimize.hpp"

#include <string.h>

#include "base/utf8.hpp"
#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/dispatch.hpp"
#include "vorn-shell/minimizer/filters/credentials.hpp"
#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/pipeline.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

// The captured text, copied into the outcome, moved when the caller gave it
// up, or left where it is when the caller keeps it.
struct Captured {
  std::string_view text;
  std::string* owned = nullptr;
  bool kept = false;
  std::string take() const { return owned ? std::move(*owned) : kept ? std::string() : std::string(text); }
};

MinimizeOutcome reason(const Captured& output, std::string_view label) {
  MinimizeOutcome out = passthrough_outcome(output.take());
  out.input_bytes = out.output_bytes = output.text.size();
  out.filter = label;
  return out;
}

MinimizeOutcome finish(MinimizeOutcome out, const Captured& output) {
  if (out.changed && output.kept) out.original_is_input = true;
  else if (out.changed) out.original_text = output.take();
  return out;
}

// The user's filters first, then the embedded set.
const CompiledFilter* find_filter(const MinimizerState& state, std::string_view program,
                                  std::optional<std::string_view> subcommand) {
  if (state.user_filters) {
    if (const auto* f = find_compiled_filter(*state.user_filters, program, subcommand)) return f;
  }
  return find_compiled_filter(*load_builtin_filters().filters, program, subcommand);
}

// A blank success says so instead of saying nothing.
void ok_for_blank_success(MinimizeOutcome& out, int32_t exit_code) {
  if (exit_code == 0 && out.changed && is_blank(out.text)) {
    out.text = "OK\n";
    out.output_bytes = 3;
  }
}

}  // namespace

static MinimizeOutcome run_filters(std::string_view command, const Captured& captured, int32_t exit_code,
                                   const MinimizerState& state, OutputLines* lines) {
  std::string_view output = captured.text;
  if (output.size() > state.max_capture_bytes) return reason(captured, "too-large");
  switch (classify_command(command).kind) {
    case CommandShape::Kind::Piped: return reason(captured, "piped");
    case CommandShape::Kind::Compound: return reason(captured, "compound");
    case CommandShape::Kind::ParseError: return reason(captured, "parse-error");
    case CommandShape::Kind::Simple: break;
  }
  auto identified = identify_command(command);
  if (!identified) return reason(captured, "unknown");
  const std::string& program = identified->program;
  std::optional<std::string_view> subcommand;
  if (identified->subcommand) subcommand = *identified->subcommand;
  if (!is_program_enabled(state, program)) return reason(captured, "disabled");

  if (has_builtin_filter(program, subcommand)) {
    FilterContext context{program, command, state, subcommand, lines ? lines->finish(output) : nullptr, captured.kept};
    auto ran = run_builtin_filter(context, output, exit_code);
    MinimizeOutcome out = ran ? std::move(*ran) : passthrough_outcome(output);
    // A filter that masks secrets (environment listings) hands back the
    // captured text masked too: the raw secrets must not travel beside it.
    std::optional<std::string> masked_original = std::move(out.original_text);
    out.original_text.reset();
    out.filter = family_label(program);
    // The chained filter is looked up with the real subcommand and keeps its
    // exit-code gate, so it never hides what a failure printed.
    const CompiledFilter* chained = find_filter(state, program, subcommand);
    if (chained && !exit_code_skips_filter(*chained, exit_code)) {
      // An unchanged outcome stands for the output itself, which it may not hold a copy of.
      std::string_view given = out.changed ? std::string_view(out.text) : output;
      std::string piped = run_compiled_filter(*chained, given, exit_code);
      if (piped != given) {
        out.output_bytes = piped.size();
        out.text = std::move(piped);
        out.changed = true;
        out.filter = "pipeline+builtin";
      }
    }
    ok_for_blank_success(out, exit_code);
    if (masked_original && out.changed) {
      out.original_text = std::move(*masked_original);
      return out;
    }
    return finish(std::move(out), captured);
  }

  const CompiledFilter* filter = find_filter(state, program, subcommand);
  if (!filter) return reason(captured, "unsupported");
  if (exit_code_skips_filter(*filter, exit_code)) return reason(captured, "exit-skip");
  std::string result = run_compiled_filter(*filter, output, exit_code);
  if (result == output) return reason(captured, "pipeline-noop");
  MinimizeOutcome out;
  out.input_bytes = output.size();
  out.output_bytes = result.size();
  out.text = std::move(result);
  out.filter = "pipeline";
  out.changed = true;
  ok_for_blank_success(out, exit_code);
  return finish(std::move(out), captured);
}

// Secrets are masked before any filter sees the output, whatever the shape
// of the command (a pipeline, a list): environment listings and env files
// by their form (a value whole, over all its lines), then every value of
// the run's secret variables and of the NAME=value lines the command
// printed, wherever it stands, so that neither the text nor the original
// kept beside it shows a secret.
static std::optional<std::string> mask_secrets(std::string_view command, std::string_view output,
                                               const SecretValues* secrets, OutputLines* lines) {
  auto listing = mask_secret_listing(command, output);
  std::string_view seen = listing ? std::string_view(*listing) : output;
  auto shapes = mask_credentials(seen);
  if (shapes) seen = *shapes;
  // The values looked for while the command ran were looked for in the capture as it is.
  const SecretScanAhead* found = !listing && !shapes && lines ? lines->secrets_found() : nullptr;
  auto masked = mask_secret_values(seen, secrets, output, found);
  if (!masked) masked = shapes ? std::move(shapes) : std::move(listing);
  return masked;
}

static MinimizeOutcome run_minimizer(std::string_view command, const Captured& captured, int32_t exit_code,
                                     const MinimizerState& state, const SecretValues* secrets,
                                     OutputLines* lines = nullptr) {
  if (captured.text.size() > state.max_capture_bytes) return reason(captured, "too-large");
  auto masked = mask_secrets(command, captured.text, secrets, lines);
  if (!masked) return run_filters(command, captured, exit_code, state, lines);
  // Masked text is not what was read while the command ran.
  uint64_t input_bytes = captured.text.size();
  MinimizeOutcome out = run_filters(command, Captured{*masked, &*masked}, exit_code, state, nullptr);
  if (!out.changed) {
    out.original_text = out.text;
    out.filter = "builtin";
    out.changed = true;
  }
  out.input_bytes = input_bytes;
  out.output_bytes = out.text.size();
  return out;
}

MinimizeOutcome minimize(std::string_view command, std::string_view output, int32_t exit_code,
                         const MinimizerState& state, const SecretValues* secrets) {
  return run_minimizer(command, Captured{output, nullptr}, exit_code, state, secrets);
}

MinimizeOutcome minimize_capture(std::string_view command, std::string&& output, int32_t exit_code,
                                 const MinimizerState& state, const SecretValues* secrets) {
  return run_minimizer(command, Captured{output, &output}, exit_code, state, secrets);
}

MinimizeOutcome minimize_kept(std::string_view command, std::string_view output, int32_t exit_code,
                              const MinimizerState& state, const SecretValues* secrets, OutputLines* lines) {
  return run_minimizer(command, Captured{output, nullptr, true}, exit_code, state, secrets, lines);
}

MinimizeOutcome mask_cut_capture(std::string_view command, std::string_view output, const SecretValues* secrets) {
  // A line cut at the limit may hold the start of a secret that no rule can tell any more.
  const void* last = ::memrchr(output.data(), '\n', output.size());
  std::string_view whole = last ? output.substr(0, static_cast<size_t>(static_cast<const char*>(last) - output.data()) + 1)
                                : std::string_view();
  auto masked = mask_secrets(command, whole, secrets, nullptr);
  if (!masked) return passthrough_outcome(std::string());
  // The pump leaves a cut capture as it came.
  if (!base::utf8::is_valid(*masked)) masked = base::utf8::decode_lossy(*masked);
  MinimizeOutcome out;
  out.input_bytes = output.size();
  out.output_bytes = masked->size();
  out.original_text = *masked;
  out.text = std::move(*masked);
  out.filter = "too-large";
  out.changed = true;
  return out;
}

std::unique_ptr<OutputLines> OutputLines::open(std::string_view command, const MinimizerState& state,
                                               const SecretValues* secrets) {
  // The choice run_filters makes for the same command.
  if (!state.enabled || classify_command(command).kind != CommandShape::Kind::Simple) return nullptr;
  auto identified = identify_command(command);
  if (!identified || !is_program_enabled(state, identified->program)) return nullptr;
  std::optional<std::string_view> subcommand;
  if (identified->subcommand) subcommand = *identified->subcommand;
  if (!has_builtin_filter(identified->program, subcommand)) return nullptr;
  auto reader = start_listing_lines(identified->program);
  if (!reader) return nullptr;
  std::unique_ptr<OutputLines> lines(new OutputLines(std::move(reader)));
  if (secrets) lines->secrets_ = SecretScanAhead::open(*secrets);
  return lines;
}

OutputLines::OutputLines(std::unique_ptr<ListingLines> reader) : reader_(std::move(reader)) {}
OutputLines::~OutputLines() = default;

void OutputLines::advance(std::string_view captured) {
  if (abandoned_) return;
  if (base_ && captured.data() != base_) {
    abandoned_ = true;
    return;
  }
  base_ = captured.data();
  if (captured.size() <= seen_) return;
  // Only the bytes that came since the last look are searched: a long line costs once.
  const void* last = ::memrchr(captured.data() + seen_, '\n', captured.size() - seen_);
  seen_ = captured.size();
  if (!last) return;
  std::string_view fresh = captured.substr(read_, static_cast<size_t>(static_cast<const char*>(last) - captured.data()) + 1 - read_);
  // Escapes and carriage returns are stripped from the whole output first.
  if (has_ansi_or_cr(fresh)) {
    abandoned_ = true;
    return;
  }
  for_each_line(fresh, [&](std::string_view line) {
    reader_->line(line);
    return true;
  });
  read_ += fresh.size();
  if (secrets_) secrets_->advance(captured, read_);
}

ListingLines* OutputLines::finish(std::string_view output) {
  if (abandoned_ || (read_ && output.data() != base_) || output.size() < read_) return nullptr;
  std::string_view rest = output.substr(read_);
  if (has_ansi_or_cr(rest)) return nullptr;
  // Read once: a second finish finds nothing to hand over.
  abandoned_ = true;
  if (!rest.empty()) {
    for_each_line(rest, [&](std::string_view line) {
      reader_->line(line);
      return true;
    });
  }
  return reader_.get();
}

bool would_minimize(std::string_view command, const MinimizerState& state) {
  if (!state.enabled) return false;
  if (prints_secret_listing(command)) return true;
  if (classify_command(command).kind != CommandShape::Kind::Simple) return false;
  auto identified = identify_command(command);
  if (!identified || !is_program_enabled(state, identified->program)) return false;
  std::optional<std::string_view> subcommand;
  if (identified->subcommand) subcommand = *identified->subcommand;
  if (has_builtin_filter(identified->program, subcommand)) return true;
  return find_filter(state, identified->program, subcommand) != nullptr;
}

}  // namespace vorn::shell::minimizer
