#pragma once
// Defines a procedure of TOLMGUISocket whose group is not built yet: it
// answers "method" and TOLMGUISocket::kNotAvailable and changes nothing. A
// group's file replaces these lines with the procedures themselves.
#include "pendant/TOLMGUISocket.h"

#define ZORV_PENDANT_NOT_AVAILABLE(name)                                             \
  void TOLMZorv::HRI::TOLMGUISocket::name(const Json::Value&, Json::Value& result) { \
    _answerNotAvailable(#name, result);                                              \
  }
