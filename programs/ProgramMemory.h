#pragma once
// Giving freed memory back to the system after large programs and pallet
// previews.
//
// A program, the JSON it came in and a pallet preview's answer are many
// small allocations. Freed, they stay with the allocator for reuse, spread
// between longer-lived allocations made after them, so the process kept
// hundreds of megabytes after a large program was discarded. The program
// manager calls this once a discarded or refused program is destroyed; the
// pallet preview and the pendant's load call it before they start, which
// gives back what the link freed after the last large answer or request.
//
// Threads: any thread but the real-time cycle (it takes the allocator's
// locks for a few milliseconds).
namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// Returns the allocator's free pages to the system.
void releaseFreedMemory();

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
