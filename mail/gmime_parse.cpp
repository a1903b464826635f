#include "mail/gmime_parse.h"

namespace qvmail {
namespace {

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* options) const noexcept { g_mime_parser_options_free(options); }
};

// The options every parse reads with, made once and only read after (a plain structure, no
// GObject: it outlives g_mime_shutdown harmlessly and is freed at exit).
GMimeParserOptions* ReadingOptions() {
  static const std::unique_ptr<GMimeParserOptions, ParserOptionsFree> options = [] {
    std::unique_ptr<GMimeParserOptions, ParserOptionsFree> made(g_mime_parser_options_new());
    const char* fallback[] = {"UTF-8", "ISO-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(made.get(), fallback);
    return made;
  }();
  return options.get();
}

}  // namespace

GMimeParse ParseWithGMime(std::string_view raw, std::size_t begin) {
  GMimeParse parse;
  parse.stream.reset(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  g_mime_stream_seek(parse.stream.get(), static_cast<gint64>(begin), GMIME_STREAM_SEEK_SET);
  parse.parser.reset(g_mime_parser_new_with_stream(parse.stream.get()));
  g_mime_parser_set_format(parse.parser.get(), GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_persist_stream(parse.parser.get(), TRUE);
  parse.message.reset(g_mime_parser_construct_message(parse.parser.get(), ReadingOptions()));
  return parse;
}

}  // namespace qvmail
