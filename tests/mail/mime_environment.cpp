// GMime set up once for the whole test program, as a program's main does.
#include <gtest/gtest.h>

#include <memory>

#include "mail/mail_message.h"

namespace {

class MimeEnvironment final : public testing::Environment {
 public:
  void SetUp() override { library_ = std::make_unique<qvmail::MimeLibrary>(); }
  void TearDown() override { library_.reset(); }

 private:
  std::unique_ptr<qvmail::MimeLibrary> library_;
};

[[maybe_unused]] testing::Environment* const kMimeEnvironment =
    testing::AddGlobalTestEnvironment(new MimeEnvironment);

}  // namespace
