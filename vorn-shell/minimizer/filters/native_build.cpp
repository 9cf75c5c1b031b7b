// Shrinks cmake, ctest, ninja and GoogleTest-style test binary output.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

static bool ends_with_test_suffix(std::string_view name) {
  return name.ends_with("_test") || name.ends_with("_tests") || name.ends_with("-test") || name.ends_with("-tests");
}

bool is_test_binary(std::string_view program) {
  if (program == "gtest" || program == "gtest-parallel" || ends_with_test_suffix(program)) return true;
  std::string_view last = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = last.substr(dot + 1);
  if (ext.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "test"[i]) return false;
  }
  return true;
}

std::optional<NativeTool> native_tool_of_word(std::string_view word) {
  size_t slash = word.rfind('/');
  std::string name(slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "cmake") return NativeTool::Cmake;
  if (name == "ctest") return NativeTool::Ctest;
  if (name == "ninja") return NativeTool::Ninja;
  if (is_test_binary(name)) return NativeTool::Gtest;
  return std::nullopt;
}

MinimizeOutcome filter_native_build(const FilterContext&, std::string_view output, int32_t) { return passthrough_outcome(output); }

}  // namespace vorn::shell::minimizer
