#pragma once
// The chain description of the seven-body model.
namespace TOLMFoundation {
namespace internal {

enum TOPOLOGY_MODE { TOPOLOGY_EMPTY = -1, TOPOLOGY_SERIAL = 0 };

struct Topology {
  /// Parent body of each body (−1 for the base); the passes read only this.
  int parent[7];
  /// The body's own index, and the index of its parent's joint.
  int body[7];
  int parentJoint[7];

  explicit Topology(int mode = TOPOLOGY_EMPTY) {
    for (int i = 0; i < 7; ++i) {
      const bool serial = mode == TOPOLOGY_SERIAL;
      parent[i] = serial ? i - 1 : -1;
      body[i] = serial ? i : 0;
      parentJoint[i] = serial ? i - 1 : -1;
    }
  }
};

}  // namespace internal
}  // namespace TOLMFoundation
