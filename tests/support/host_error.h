// Catching host errors in tests without leaking them.
#pragma once

#include <gtest/gtest.h>

#include "host/holder.h"
#include "host/qverr.h"
#include "standin/standin_control.h"

namespace qvtest {

// Runs `call` and gives the host error it threw, held. Adds a test failure and gives an empty
// holder when it threw nothing or a null error; other exceptions pass on.
template <class Call>
qv::Holder<QVERR::Error> CatchHostError(Call&& call) {
  try {
    call();
  } catch (QVERR::Error* error) {
    if (error == nullptr) ADD_FAILURE() << "a null QVERR::Error* was thrown";
    return qv::Holder<QVERR::Error>(error);
  }
  ADD_FAILURE() << "no QVERR::Error* was thrown";
  return qv::Holder<QVERR::Error>();
}

// What the host error thrown by `call` carries; an empty ErrorInfo (code 0) when there is none.
template <class Call>
standin::ErrorInfo CatchHostErrorInfo(Call&& call) {
  qv::Holder<QVERR::Error> error = CatchHostError(std::forward<Call>(call));
  return error ? standin::DescribeError(error.Get()) : standin::ErrorInfo{};
}

}  // namespace qvtest
