// Glue of htmlToMarkdown.
//
// htmlToMarkdown takes an AbortSignal in its options (`signal`), like the other
// blocking tasks, so that a page that takes long to convert can be given up.
//
// How a service plugs in: replace the body of the function in `service`
// below with a call into the module in a lower library.
// It receives the native option record (absent fields absent; the service
// applies its own defaults) and returns base::Result<...>; a failure's text
// becomes the thrown or rejected Error with code GenericFailure. Argument
// conversion, tasks and result writing stay here.
#include "exports/exports.hpp"
#include "exports/glue.hpp"
#include "vorn-text/html.hpp"

namespace vorn::exports {

namespace service {

base::Result<std::string> html_to_markdown(const std::string& html, const engine::HtmlToMarkdownOptions& options,
                                           const AbortToken& token) {
  vorn::text::HtmlConversion conversion{options.clean_content.value_or(false), options.skip_images.value_or(false)};
  auto markdown = vorn::text::html_to_markdown(html, conversion, token);
  if (markdown) return markdown;
  // An abort rejects with the same text as every other task's.
  if (auto aborted = token.check_message()) return base::fail(*aborted);
  return base::fail("Conversion error: " + markdown.error().message);
}

}  // namespace service

namespace {

Res<napi_value> html_to_markdown_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("html", "options");
  VORN_TRY_AS(std::string html, args.read<std::string>(0));
  VORN_TRY_AS(auto maybe_options, args.optional_record<engine::HtmlToMarkdownOptions>(1));
  auto options = maybe_options.value_or(engine::HtmlToMarkdownOptions{});
  auto token = make_abort_token(env, std::nullopt, options.signal);
  options.signal.reset();
  return queue_blocking<std::string>(
      env, "html_to_markdown", std::move(token),
      [html = std::move(html), options = std::move(options)](const AbortToken& t) {
        return lift(service::html_to_markdown(html, options, t));
      });
}

}  // namespace

napi_value html_to_markdown(napi_env env, napi_callback_info info) {
  return js_callback<html_to_markdown_body>(env, info);
}

}  // namespace vorn::exports
