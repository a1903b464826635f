// The SMTP replies the milter asks the mail server to give, as libmilter's smfi_setreply takes
// them: printable ASCII only (CR or LF would make the call fail), every '%' doubled (a lone one
// makes libmilter drop the text), short enough for one SMTP reply line.
#pragma once

#include <string>

namespace qvmail {

// The text of the temporary failure for a message we could not process (451 4.3.0).
inline constexpr const char* kTempfailText = "message not scanned, try again later";

// The text of a refusal (550 5.7.1) for a message with `verdict` ("infected", "suspicious")
// because of `named` (its detections, or why it was not scanned fully): "message refused:
// infected (Qvmail.Test.EICAR.UNOFFICIAL)". Any byte outside printable ASCII becomes '?', '%'
// becomes "%%", and a long `named` is cut to keep the text within 400 bytes, ending in "...".
std::string RefusalText(const std::string& verdict, const std::string& named);

// The reason handed to smfi_quarantine: "qvmail: infected (Qvmail.Test.EICAR.UNOFFICIAL)",
// made safe as RefusalText is.
std::string QuarantineReason(const std::string& verdict, const std::string& named);

}  // namespace qvmail
