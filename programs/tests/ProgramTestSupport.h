#pragma once
// Helpers of the program tests: JSON text into values and programs.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

#include "programs/Program.h"

namespace ZorvProgramTesting {

inline Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

/// The program built from JSON text; null (with the reason reported) when the
/// builder refused it.
inline std::unique_ptr<TOLMZorv::HRI::RobotProgram::Program> build(const std::string& text) {
  std::string error;
  std::unique_ptr<TOLMZorv::HRI::RobotProgram::Program> program(
      TOLMZorv::HRI::RobotProgram::Program::Builder::createProgram(parse(text), error));
  EXPECT_TRUE(program) << error;
  return program;
}

/// The builder's error text for JSON text it must refuse.
inline std::string buildFails(const std::string& text) {
  std::string error;
  std::unique_ptr<TOLMZorv::HRI::RobotProgram::Program> program(
      TOLMZorv::HRI::RobotProgram::Program::Builder::createProgram(parse(text), error));
  EXPECT_FALSE(program) << "built: " << text;
  return error;
}

}  // namespace ZorvProgramTesting
