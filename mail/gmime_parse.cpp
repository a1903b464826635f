#include "mail/gmime_parse.h"

namespace qvmail {
namespace {

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* options) const noexcept { g_mime_parser_options_free(options); }
};

}  // namespace

GMimeParse ParseWithGMime(std::string_view raw, std::size_t begin) {
  GMimeParse parse;
  parse.stream.reset(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  g_mime_stream_seek(parse.stream.get(), static_cast<gint64>(begin), GMIME_STREAM_SEEK_SET);
  parse.parser.reset(g_mime_parser_new_with_stream(parse.stream.get()));
  g_mime_parser_set_format(parse.parser.get(), GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_persist_stream(parse.parser.get(), TRUE);
  std::unique_ptr<GMimeParserOptions, ParserOptionsFree> options(g_mime_parser_options_new());
  const char* fallback[] = {"UTF-8", "ISO-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
  parse.message.reset(g_mime_parser_construct_message(parse.parser.get(), options.get()));
  return parse;
}

}  // namespace qvmail
