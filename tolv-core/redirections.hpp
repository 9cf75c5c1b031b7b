#pragma once
// Redirections of every form, here-documents and here-strings.
#include <string>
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

// One redirection; an error leaves what it installed so far in the overlay.
Status apply_redirection(Interpreter& shell, ExecutionParameters& params, const parser::Redirection& redirection);

// A pipe end from which exactly `bytes` can be read, then end of file. A
// body larger than the pipe holds is written by a detached thread, so a
// reader that is slow, or never reads, cannot block the shell.
Result<OpenFile> spawn_heredoc_writer(std::string bytes);

// &>word, &>>word and >&word: opens the target and installs it at 1 and a
// duplicate (one file offset) at 2.
Status open_redirect_target(Interpreter& shell, ExecutionParameters& params, std::string_view path, bool append);

}  // namespace tolv
