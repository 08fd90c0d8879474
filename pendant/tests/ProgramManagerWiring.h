#pragma once
// The program manager is one for the process: a test that runs programs over
// a server rig wires it to the rig's controller and block, and at its end
// releases what it loaded, lets the arm come to rest and unwires it again.
#include "PendantRig.h"
#include "programs/ProgramManager.h"

namespace PendantTest {

inline void wireProgramManager(ServerRig& rig) {
  TOLMZorv::HRI::ProgramManager& manager = *TOLMZorv::HRI::ProgramManager::getInstance();
  manager.controller = &rig.controller();
  manager.shmemManager = rig.shm.get();
}

/// `releaseDefault`: the registered default program goes too.
inline void unwireProgramManager(ServerRig& rig, bool releaseDefault = false) {
  TOLMZorv::HRI::ProgramManager& manager = *TOLMZorv::HRI::ProgramManager::getInstance();
  {
    TOLMZorv::HRI::ProgramRefRight::Holding holding(manager.refRight());
    manager.releaseCurrentProgram();
    if (releaseDefault) manager.releaseDefaultProgram();
  }
  rig.arm->loop.runUntil([&] { return !rig.controller().moving.load(); }, 5.0);
  manager.controller = nullptr;
  manager.shmemManager = nullptr;
}

}  // namespace PendantTest
