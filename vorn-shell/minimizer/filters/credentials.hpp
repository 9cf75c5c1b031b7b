#pragma once
// Credentials recognisable by their shape wherever they stand in a text: tokens with a known
// prefix, JWTs, private-key blocks, URL passwords and webhook paths, the values of settings whose
// key names a secret (KEY=value, key: value, "key": "value", .netrc fields) and Authorization
// headers. The key, the scheme and the text around a value stay readable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell::minimizer {

// One credential found: bytes [begin, end) give way to `masked`. [context_begin, context_end)
// holds it with what makes it recognisable again elsewhere (a URL's scheme and "@").
struct FoundCredential {
  size_t begin = 0, end = 0;
  std::string masked;
  size_t context_begin = 0, context_end = 0;
};

// The credentials of `text`, in order; they never overlap.
std::vector<FoundCredential> find_credentials(std::string_view text);
// `text` with every credential masked; nothing when it holds none.
std::optional<std::string> mask_credentials(std::string_view text);

// The credentials of a whole text, found in one pass and handed out part by part: for a text
// read line by line, far cheaper than a search of each line.
class CredentialsOf {
 public:
  explicit CredentialsOf(std::string_view text) : text_(text), found_(find_credentials(text)) {}
  // `part` (a view into the text, asked for in order) with the credentials that lie wholly in it
  // masked; nothing when none does.
  std::optional<std::string> masked(std::string_view part);

 private:
  std::string_view text_;
  std::vector<FoundCredential> found_;
  size_t next_ = 0;  // the first credential that may lie in a part still to come
};

}  // namespace vorn::shell::minimizer
