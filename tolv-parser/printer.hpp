#pragma once
// Renders syntax trees back to shell text in the canonical layout used for
// function listings: four-space indentation, one command per line inside
// groups, comments and blank lines dropped, redirections after the words.
#include <string>

#include "tolv-parser/ast.hpp"

namespace tolv::parser {

// "name () \n{ \n    body\n}" as a function listing shows it.
std::string print_function(const FunctionDef& def);
// The text after "name () " (used for exported function values "() ...").
std::string print_function_body(const FunctionDef& def);
// The same text as an exported function's value carries it: each indented
// line one blank in, the body's first command on the brace's line.
std::string print_exported_function_body(const FunctionDef& def);
// A whole program, complete commands separated by newlines.
std::string print_program(const Program& program);
// One command / pipeline / list on a single logical line (job texts, traces).
std::string print_command(const Command& command);
// One command as a job's text shows it: groups and ( ) with their
// commands on one line.
std::string print_job_command(const Command& command);
// A command about to run, as BASH_COMMAND shows it: here-document bodies
// follow its line.
std::string print_running_command(const Command& command);
std::string print_pipeline(const Pipeline& pipeline);
std::string print_and_or(const AndOrList& list);
std::string print_list(const CompoundList& list);
std::string print_redirection(const Redirection& redirection);
std::string print_cond(const CondExpr& expr);
// A word as the listing shows it ($'...' turned into '...', $(...) re-laid out).
std::string print_word(const std::string& word, const ParseSettings& settings = {});

}  // namespace tolv::parser
