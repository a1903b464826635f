// The whole mail front end on arbitrary bytes: one raw message through the real pipeline
// (mail/pipeline.h: MIME analysis with GMime, the scan with libclamav and the project's test
// signatures, the message tree, the plug-in part by part, the rewritten message).
//
// Checks on every input, beyond the sanitizers: the message never fails; when the parts'
// statuses call for no verdict the output is the input, byte for byte; otherwise the output
// equals the input outside the values of its Subject fields (every one any reader shows, those
// after a lone CR inside another field included, or one added to the header block), GMime reads
// the same header fields from both but for those Subjects, and each new Subject GMime reads
// decodes, by GMime, to exactly "<verdict>:<its old subject>" as the plug-in composes it;
// nothing of the host is alive afterwards. The decoders the analysis uses also read the input
// as a body of each encoding (CheckDecoders).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/gmime_reader.h"
#include "hostkit/plugin.h"
#include "mail/base64_body.h"
#include "mail/embedded_files.h"
#include "mail/field_encoding.h"
#include "mail/header_block.h"
#include "mail/host_capture.h"
#include "mail/mail_message.h"
#include "mail/pipeline.h"
#include "mail/quoted_printable.h"
#include "mail/reader_decodings.h"
#include "mail/scan_engine.h"
#include "mail/subject_fields.h"
#include "mail/verdict.h"
#include "runtime/wide.h"

namespace {

// What every input shares, made once and kept for the process's life.
struct World {
  qvmail::MimeLibrary mime;
  std::unique_ptr<qvmail::ScanEngine> engine;
  std::unique_ptr<hostkit::Plugin> plugin;
  std::unique_ptr<qvmail::HostCapture> capture;
};
World* world = nullptr;

// libclamav keeps part of its engine in memory of its own pool, which the leak checker does not
// search for pointers: the engine is freed before the checker runs at exit.
void EndWorld() {
  world->plugin->Deinitialise();
  delete world;
  world = nullptr;
}

// The verdict text the statuses call for: infected over suspicious (3 or 8) over disinfected;
// empty when there is nothing to report.
std::u16string ExpectedVerdict(const qvmail::MessageOutcome& outcome) {
  bool infected = false, suspicious = false, disinfected = false;
  for (const qvmail::PartOutcome& part : outcome.parts) {
    for (const qvmail::ScannedObject& object : part.objects) {
      switch (object.status) {
        case qvmail::ObjectStatus::kInfected: infected = true; break;
        case qvmail::ObjectStatus::kSuspicious:
        case qvmail::ObjectStatus::kIncomplete: suspicious = true; break;
        case qvmail::ObjectStatus::kDisinfected: disinfected = true; break;
        case qvmail::ObjectStatus::kClean: break;
      }
    }
  }
  if (infected) return u"Message is infected";
  if (suspicious) return u"Message has a suspicious part";
  if (disinfected) return u"Message has been disinfected";
  return u"";
}

// The header block GMime is given: up to the first empty line, so that GMime reads the message's
// own fields and never a body (whose nesting the mail layer bounds before GMime sees it).
std::string_view HeaderOnly(std::string_view raw) {
  for (std::size_t line = 0; line < raw.size();) {
    if (raw[line] == '\n') return raw.substr(0, line + 1);
    if (raw.substr(line, 2) == "\r\n") return raw.substr(0, line + 2);
    const std::size_t lf = raw.find('\n', line);
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  return raw;
}

// `message` without the values of its Subject fields as any reader shows them
// (mail/subject_fields.h: each field's bytes after its name, to the end of its last line);
// `count` gets how many Subject fields there are.
std::string OutsideSubjects(std::string_view message, std::size_t& count) {
  const qvmail::HeaderBlock block =
      qvmail::ReadHeaderBlock(message, qvmail::MessageHeaderStart(message));
  std::string kept;
  std::size_t copied = 0;
  count = 0;
  for (const qvmail::SubjectField& field : qvmail::SubjectFields(message, block)) {
    kept.append(message.substr(copied, field.value_begin - copied));
    copied = field.value_end;
    ++count;
  }
  kept.append(message.substr(copied));
  return kept;
}

// Which Subject fields of `message` (as SubjectFields lists them) GMime reads: those that stand
// on a line of their own, not after a lone CR inside another field.
std::vector<bool> SeenByGMime(std::string_view message) {
  const qvmail::HeaderBlock block =
      qvmail::ReadHeaderBlock(message, qvmail::MessageHeaderStart(message));
  std::vector<bool> seen;
  for (const qvmail::SubjectField& field : qvmail::SubjectFields(message, block)) {
    seen.push_back(std::any_of(block.fields.begin(), block.fields.end(),
                               [&](const qvmail::HeaderField& f) { return f.begin == field.begin; }));
  }
  return seen;
}

// The input's bytes outside the values of its Subject fields are the output's, and the output
// has as many Subject fields; with no Subject field, the output is the input with text inserted
// at one place.
void CheckOutsideSubjects(std::string_view raw, std::string_view out) {
  std::size_t raw_fields = 0, out_fields = 0;
  const std::string raw_rest = OutsideSubjects(raw, raw_fields);
  const std::string out_rest = OutsideSubjects(out, out_fields);
  if (raw_fields != 0) {
    if (out_fields != raw_fields) {
      qvfuzz::Fail("the input has " + std::to_string(raw_fields) + " Subject fields, the output " +
                   std::to_string(out_fields));
    }
    if (raw_rest != out_rest) qvfuzz::Fail("bytes outside the Subject fields' values changed");
    return;
  }
  std::size_t prefix = 0;
  while (prefix < raw.size() && prefix < out.size() && raw[prefix] == out[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < raw.size() - prefix && suffix < out.size() - prefix &&
         raw[raw.size() - 1 - suffix] == out[out.size() - 1 - suffix]) {
    ++suffix;
  }
  if (prefix != raw.size() - suffix || out.size() <= raw.size()) {
    qvfuzz::Fail("no Subject field: the output is not the input with a field inserted");
  }
}

// "<verdict>:<old>" as UTF-8, a U+0000 of the old text read as U+FFFD (texts cross to the host
// null-terminated).
std::string Tagged(const std::u16string& verdict, const std::string& old_text) {
  std::u16string old = qv::FromUtf8(old_text);
  for (char16_t& c : old) {
    if (c == 0) c = 0xFFFD;
  }
  return qv::ToUtf8(u"<" + verdict + u">:<" + old + u">");
}

void CheckRewritten(std::string_view raw, const qvmail::MessageOutcome& outcome,
                    const std::u16string& verdict) {
  const std::string expected = Tagged(verdict, outcome.old_subject.value_or(""));
  if (outcome.new_subject != expected) {
    qvfuzz::Fail("the tree's new subject is not \"" + qvfuzz::Printable(expected) + "\"");
  }
  // Every Subject field carries the tag around its own old text; a message without one gets one.
  std::vector<std::string> all_tagged;
  for (const std::string& old_text : outcome.old_subjects) all_tagged.push_back(Tagged(verdict, old_text));
  if (all_tagged.empty()) all_tagged.push_back(expected);
  const std::string_view out = outcome.output;
  CheckOutsideSubjects(raw, out);
  // GMime reads a CR as text: the Subject fields after a lone CR are not its fields, and the
  // field around each has its text changed.
  const std::vector<bool> seen = SeenByGMime(out);
  if (seen.size() != all_tagged.size()) qvfuzz::Fail("the output's Subject fields are not the tree's");
  std::vector<std::string> tagged;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) tagged.push_back(all_tagged[i]);
  }
  const bool hidden = tagged.size() != all_tagged.size();

  const auto before = qvfuzz::GMimeFields(HeaderOnly(raw));
  const auto after = qvfuzz::GMimeFields(HeaderOnly(out));
  std::vector<std::string> decoded;
  if (after) {
    for (const qvfuzz::ReadField& field : *after) {
      if (qvmail::SameFieldName(field.name, "Subject")) decoded.push_back(field.value);
    }
  } else if (before) {
    qvfuzz::Fail("GMime reads a message from the input but none from the output");
  } else {
    // GMime reads no header block from either (its first line is no field): each field as
    // written is decoded on its own.
    const qvmail::HeaderBlock block = qvmail::ReadHeaderBlock(out, qvmail::MessageHeaderStart(out));
    for (const qvmail::HeaderField& field : block.fields) {
      if (qvmail::SameFieldName(field.name, "Subject")) {
        decoded.push_back(qvfuzz::GMimeFieldValue(out.substr(field.begin, field.end - field.begin)));
      }
    }
  }
  if (decoded != tagged && !(tagged.empty() && hidden)) {
    qvfuzz::Fail("GMime decodes the new Subject fields as \"" +
                 qvfuzz::Printable(decoded.empty() ? "(none)" : decoded.back()) + "\" (" +
                 std::to_string(decoded.size()) + " fields), not \"" +
                 qvfuzz::Printable(tagged.back()) + "\" (" + std::to_string(tagged.size()) + ")");
  }
  if (!before || hidden) return;
  // The same fields in the same order, but for the Subject fields replaced or the one added.
  std::size_t b = 0, a = 0, s = 0;
  const bool had_subject = !outcome.old_subjects.empty();
  while (b < before->size() || a < after->size()) {
    if (a < after->size() && b < before->size() && (*before)[b].name == (*after)[a].name &&
        (*before)[b].value == (*after)[a].value) {
      ++a, ++b;
    } else if (a < after->size() && s < tagged.size() &&
               qvmail::SameFieldName((*after)[a].name, "Subject") && (*after)[a].value == tagged[s]) {
      ++s;
      ++a;
      if (had_subject) ++b;
    } else {
      qvfuzz::Fail("GMime reads other header fields from the output than from the input, at field " +
                   std::to_string(a) + " \"" + qvfuzz::Printable(a < after->size() ? (*after)[a].name : "(end)") + "\"");
    }
  }
}

// The decoders the analysis uses, on the input as a body of each encoding: base64 gives at most
// three bytes for four characters and reads its own encoding back exactly; quoted-printable never
// gives more bytes than it reads, nor does any outside reader's decoding of it
// (reader_decodings.h), of which there is at most one a reader; uuencode (which counts
// characters trimmed from a line as zeros, so a short line gives its whole count) is left to the
// sanitizers.
void CheckDecoders(std::string_view raw) {
  const std::string bytes = qvmail::DecodeBase64Body(raw);
  if (bytes.size() > raw.size() * 3 / 4 + 2) qvfuzz::Fail("base64 gave more bytes than it read");
  const qvmail::Base64Decoding again = qvmail::DecodeBase64(qvmail::Base64(bytes));
  if (again.bytes != bytes || again.lone_character) qvfuzz::Fail("base64 does not read its own encoding back");
  if (qvmail::DecodeQuotedPrintable(raw).size() > raw.size() ||
      qvmail::DecodeQuotedPrintable(raw, qvmail::QuotedPrintableForm::kEncodedWord).size() > raw.size()) {
    qvfuzz::Fail("quoted-printable gave more bytes than it read");
  }
  if (qvmail::DecodeQuotedPrintableAsPython(raw).size() > raw.size() ||
      qvmail::DecodeQuotedPrintableAsMunpack(raw).size() > raw.size() ||
      qvmail::DecodeQuotedPrintableAsMunpack(raw, false).size() > raw.size() ||
      qvmail::DecodeQuotedPrintableAsRipmime(raw).size() > raw.size()) {
    qvfuzz::Fail("a reader's quoted-printable gave more bytes than it read");
  }
  const std::string own = qvmail::DecodeQuotedPrintable(raw);
  if (qvmail::ReaderDecodings(qvmail::BodyEncoding::kQuotedPrintable, raw, own).size() > qvmail::kMaxReaderDecodings) {
    qvfuzz::Fail("more readers' decodings than readers");
  }
  const std::string uudecoded = qvmail::DecodeUuencodeBody(raw);
  if (uudecoded.size() > 63 * (raw.size() + 1)) qvfuzz::Fail("uuencode gave more than 63 bytes a line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  qvmail::EngineOptions options;
  options.test_signatures = qvmail::DefaultTestSignatures();
  world->engine = qvmail::ScanEngine::Load(options, qvmail::EngineLog());
  world->plugin = hostkit::Plugin::Load(hostkit::ResolvePluginPath("", nullptr));
  world->capture = std::make_unique<qvmail::HostCapture>(hostkit::TraceOptions{}, nullptr);
  world->plugin->Initialise();
  std::atexit(EndWorld);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  CheckDecoders(raw);
  const qvmail::PipelineOptions options;
  const qvmail::MessageOutcome outcome =
      qvmail::ProcessMessage(raw, *world->engine, *world->plugin, options);
  qvfuzz::CheckAudit();
  if (outcome.failed) qvfuzz::Fail("the message failed: " + outcome.reason);
  const std::u16string verdict = ExpectedVerdict(outcome);
  if (verdict.empty()) {
    if (outcome.output != raw || outcome.changed) qvfuzz::Fail("nothing to report, but the message changed");
    return 0;
  }
  if (outcome.tag_kept) {
    // Every Subject field already carried the verdict's tag: the message is left as it came.
    for (const std::string& old_text : outcome.old_subjects) {
      if (!qvmail::CarriesTag(outcome.called_for, old_text)) {
        qvfuzz::Fail("a Subject without the verdict's tag was left untagged");
      }
    }
    if (outcome.old_subjects.empty() || outcome.output != raw) {
      qvfuzz::Fail("the tag was kept, but the message changed or had no Subject");
    }
    return 0;
  }
  CheckRewritten(raw, outcome, verdict);
  return 0;
}
