#include "tolv-core/redirections.hpp"

namespace tolv {

Status apply_redirections(Interpreter&, ExecutionParameters&, const std::vector<parser::Redirection>& r) {
  if (r.empty()) return {};
  return fail(Error::unimplemented("redirections"));
}

}  // namespace tolv
