#include "tolv-core/regex.hpp"

namespace tolv {

Result<std::shared_ptr<const Regex>> compile_regex_cached(std::string_view, bool, bool) {
  return fail(Error::unimplemented("regular expressions"));
}

}  // namespace tolv
