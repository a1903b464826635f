// The whole mail front end on arbitrary bytes: one raw message through the real pipeline
// (mail/pipeline.h: MIME analysis with GMime, the scan with libclamav and the project's test
// signatures, the message tree, the plug-in part by part, the rewritten message).
//
// Checks on every input, beyond the sanitizers: the message never fails; when the parts'
// statuses call for no verdict the output is the input, byte for byte; otherwise the output
// equals the input outside its Subject field (the last one, or one added at the end of the
// header block), GMime reads the same header fields from both but for that Subject, and the new
// Subject decodes, by GMime, to exactly "<verdict>:<old subject>" as the plug-in composes it;
// nothing of the host is alive afterwards.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/gmime_reader.h"
#include "hostkit/plugin.h"
#include "mail/header_block.h"
#include "mail/host_capture.h"
#include "mail/mail_message.h"
#include "mail/pipeline.h"
#include "mail/scan_engine.h"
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

// The input's bytes outside its Subject field are the output's: the last Subject field's span
// (from its first byte to the end of its last line) is the only place that differs, or, with no
// Subject field, the output is the input with text inserted at one place.
void CheckOutsideSubject(std::string_view raw, std::string_view out) {
  const qvmail::HeaderBlock block = qvmail::ReadHeaderBlock(raw, qvmail::MessageHeaderStart(raw));
  const qvmail::HeaderField* subject = nullptr;
  for (const qvmail::HeaderField& field : block.fields) {
    if (qvmail::SameFieldName(field.name, "Subject")) subject = &field;
  }
  std::size_t prefix = 0;
  while (prefix < raw.size() && prefix < out.size() && raw[prefix] == out[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < raw.size() - prefix && suffix < out.size() - prefix &&
         raw[raw.size() - 1 - suffix] == out[out.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t differs_begin = prefix, differs_end = raw.size() - suffix;
  if (subject == nullptr) {
    if (differs_begin != differs_end || out.size() <= raw.size()) {
      qvfuzz::Fail("no Subject field: the output is not the input with a field inserted");
    }
  } else if (differs_begin < subject->name_end || differs_end > subject->end) {
    qvfuzz::Fail("bytes outside the Subject field changed, input [" + std::to_string(differs_begin) +
                 ", " + std::to_string(differs_end) + "), field [" + std::to_string(subject->begin) +
                 ", " + std::to_string(subject->end) + ")");
  }
}

void CheckRewritten(std::string_view raw, const qvmail::MessageOutcome& outcome,
                    const std::u16string& verdict) {
  std::u16string old_subject;
  if (outcome.old_subject) old_subject = qv::FromUtf8(*outcome.old_subject);
  for (char16_t& c : old_subject) {
    if (c == 0) c = 0xFFFD;  // texts cross to the host null-terminated
  }
  const std::string expected = qv::ToUtf8(u"<" + verdict + u">:<" + old_subject + u">");
  if (outcome.new_subject != expected) {
    qvfuzz::Fail("the tree's new subject is not \"" + qvfuzz::Printable(expected) + "\"");
  }
  const std::string_view out = outcome.output;
  CheckOutsideSubject(raw, out);

  const auto before = qvfuzz::GMimeFields(HeaderOnly(raw));
  const auto after = qvfuzz::GMimeFields(HeaderOnly(out));
  std::optional<std::string> decoded;
  if (after) {
    decoded = qvfuzz::LastField(*after, "Subject");
  } else if (before) {
    qvfuzz::Fail("GMime reads a message from the input but none from the output");
  } else {
    // GMime reads no header block from either (its first line is no field): the field as written
    // is decoded on its own.
    const qvmail::HeaderBlock block = qvmail::ReadHeaderBlock(out, qvmail::MessageHeaderStart(out));
    for (const qvmail::HeaderField& field : block.fields) {
      if (qvmail::SameFieldName(field.name, "Subject")) {
        decoded = qvfuzz::GMimeFieldValue(out.substr(field.begin, field.end - field.begin));
      }
    }
  }
  if (decoded != expected) {
    qvfuzz::Fail("GMime decodes the new Subject as \"" + qvfuzz::Printable(decoded.value_or("(none)")) +
                 "\", not \"" + qvfuzz::Printable(expected) + "\"");
  }
  if (!before) return;
  // The same fields in the same order, but for the Subject that was replaced or added.
  std::size_t b = 0, a = 0;
  bool subject_seen = false;
  const bool had_subject = qvfuzz::LastField(*before, "Subject").has_value();
  while (b < before->size() || a < after->size()) {
    if (a < after->size() && b < before->size() && (*before)[b].name == (*after)[a].name &&
        (*before)[b].value == (*after)[a].value) {
      ++a, ++b;
    } else if (a < after->size() && !subject_seen && qvmail::SameFieldName((*after)[a].name, "Subject") &&
               (*after)[a].value == expected) {
      subject_seen = true;
      ++a;
      if (had_subject) ++b;
    } else {
      qvfuzz::Fail("GMime reads other header fields from the output than from the input, at field " +
                   std::to_string(a) + " \"" + qvfuzz::Printable(a < after->size() ? (*after)[a].name : "(end)") + "\"");
    }
  }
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
  CheckRewritten(raw, outcome, verdict);
  return 0;
}
