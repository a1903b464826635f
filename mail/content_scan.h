// One piece of a message scanned as a mail client would open it: the content itself, and when it
// is text, each uuencoded or yEnc file in it, decoded (mail/embedded_files.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/mail_message.h"
#include "mail/scan_engine.h"

namespace qvmail {

// The objects of `content` as ScanEngine::Scan gives them under `name`; for a text, followed by
// the objects of each file embedded in it, each scanned under "<name>/<file name>" (the file's
// own name as its block gives it, else "[encoded file n]"). Throws what Scan throws.
std::vector<ScannedObject> ScanContent(const ScanEngine& engine, std::string_view content,
                                       const std::string& name, bool text);

// One MIME part scanned with ScanContent under its name: its file name, else its content type,
// after `where` and "/" when `where` is not empty; a text when its type is text/*.
std::vector<ScannedObject> ScanPart(const ScanEngine& engine, const MailPart& part,
                                    const std::string& where = std::string());

}  // namespace qvmail
