/*
 * Decodes bytes leniently first, so that trimming works on valid UTF-8.
 */
#include "vorn-iso/text.hpp"

#include "base/utf8.hpp"

namespace vorn::iso {

std::string trim_unicode(std::string_view text) {
  return std::string(base::utf8::trim_white_space(base::utf8::decode_lossy(text)));
}

}  // namespace vorn::iso
