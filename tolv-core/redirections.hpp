#pragma once
// Redirections of every form, here-documents and here-strings.
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-parser/ast.hpp"

namespace tolv {

class Interpreter;

// Applies the redirections in order to the parameters' overlay
// (params.open_files); words are expanded here. The caller restores nothing:
// the overlay belongs to the one command.
Status apply_redirections(Interpreter& shell, ExecutionParameters& params,
                          const std::vector<parser::Redirection>& redirections);

}  // namespace tolv
