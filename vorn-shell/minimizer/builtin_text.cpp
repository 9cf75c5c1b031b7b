// The built-in filter text, assembled at build time from builtin/*.toml.
#include "base/embed.hpp"
#include "vorn-shell/minimizer/pipeline.hpp"

VORN_EMBED_FILE(vorn_builtin_filters_toml, VORN_BUILTIN_FILTERS);

namespace vorn::shell::minimizer {

std::string_view builtin_filter_text() {
  return std::string_view(vorn_builtin_filters_toml,
                          static_cast<size_t>(vorn_builtin_filters_toml_end - vorn_builtin_filters_toml));
}

}  // namespace vorn::shell::minimizer
