#pragma once
// The printf format language: format parsing, argument reuse, conversions and
// exact-decimal number formatting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::builtins {

struct ConversionSpec {
  std::optional<size_t> position;  // explicit argument N (from 1)
  bool left = false, plus = false, space = false, alt = false, zero = false;
  enum class Amount : uint8_t { None, Number, NextArg, Arg };
  Amount width_kind = Amount::None;
  int64_t width = 0;
  size_t width_arg = 0;
  Amount precision_kind = Amount::None;
  int64_t precision = 0;
  size_t precision_arg = 0;
  char conversion = 's';
  std::string time_format;  // %(...)T
};

struct FormatPiece {
  // A Warning piece holds a diagnostic (in `bytes`) given each time the
  // format is followed.
  enum class Kind : uint8_t { Bytes, Stop, Conversion, Warning } kind = Kind::Bytes;
  std::string bytes;
  ConversionSpec spec;
};

// Fails with the formatter's message ("%z: invalid conversion specification", ...);
// the pieces before the failing place are kept. `multibyte`: the locale reads
// UTF-8 characters (else \u and \U beyond ASCII stay escapes).
struct FormatParse {
  std::vector<FormatPiece> pieces;
  std::optional<std::string> error;
};
FormatParse parse_printf_format(std::string_view format, bool multibyte = true);

// Where formatted bytes go; returns false (with a message) when writing fails.
class PrintfSink {
 public:
  virtual ~PrintfSink() = default;
  virtual bool write(std::string_view bytes, std::string& error) = 0;
  // Stores the byte count of a %n conversion in the variable `name`; false
  // (with a message) ends the output.
  virtual bool store_count(const std::string& name, size_t count, std::string& error) = 0;
  // Diagnostics about numeric arguments of one pass over the format, handed
  // on before that pass's bytes are written.
  virtual void diagnose(const std::vector<std::string>& /*lines*/) {}
};

struct PrintfOutcome {
  enum class Failure : uint8_t { None, Output, Formatting } failure = Failure::None;
  std::string message;
  // Diagnostics about numeric arguments, one line each (without a prefix).
  std::vector<std::string> diagnostics;
  bool numeric_error = false;  // a diagnostic that makes the status 1
};

// Formats the format (args[0]) with its arguments, reusing the format while
// arguments remain. `multibyte`: the locale reads UTF-8 characters. `time_zone`: the shell's
// exported TZ, for %(...)T (without it the process's own local time is used).
PrintfOutcome format_printf_output(const std::vector<std::string>& format_and_args, PrintfSink& sink,
                                   bool multibyte = true, const std::optional<std::string>& time_zone = std::nullopt);

// The largest padding or digit count one conversion may produce: room for
// the big test files scripts make with `printf "%*s" N`, yet a bound on what
// one conversion can ask of memory.
inline constexpr size_t kMaxFormattedLength = size_t{64} << 20;

}  // namespace tolv::builtins
