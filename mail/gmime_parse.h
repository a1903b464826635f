// GMime 3's message parser set up as the mail layer reads mail, with owners for the GMime objects
// it hands out. Used by the MIME analysis (mail_message.cpp) and by the fuzz targets' reader of
// results. qvmailcore links GMime privately: a client that includes this header links GMime too.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace qvmail {

// Owns one GObject reference (g_object_unref when it goes).
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// A parse and what it reads from: `message` is null when GMime reads no message. The parts of
// `message` refer to `stream`, so the three live together.
struct GMimeParse {
  GObjectPtr<GMimeStream> stream;
  GObjectPtr<GMimeParser> parser;
  GObjectPtr<GMimeMessage> message;
};

// Parses `raw` from the offset `begin` on as one message (RFC 5322), over a memory stream holding
// a copy of `raw` with persistent content: each leaf part's content is a window of `stream`, at
// offsets in `raw`. Raw 8-bit text is read as UTF-8 where valid, else as ISO-8859-1. Requires
// GMime to be set up (a MimeLibrary, mail/mail_message.h); never throws.
GMimeParse ParseWithGMime(std::string_view raw, std::size_t begin);

}  // namespace qvmail
