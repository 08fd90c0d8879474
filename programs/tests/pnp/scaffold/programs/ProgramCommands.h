#pragma once
// Temporary stand-in for the command model while it is being written.
namespace TOLMZorv { namespace HRI { namespace RobotProgram {
class Command { public: virtual ~Command() = default; int id = -1; int type = 0; };
class Wait : public Command {};
class WaitFor : public Command {};
class WaitForDIs : public Command {};
}}}
