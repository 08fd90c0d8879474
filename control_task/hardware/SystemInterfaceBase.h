#pragma once
// The base of the robot's system interfaces: a fixed set of virtual slots for
// exchanging floats, bytes and object-id addressed buffers with the hardware.
// The bodies do nothing (the two waits report ready); an interface overrides
// what its hardware has. Interfaces are held by value, never deleted through
// this base, which is why it has no virtual destructor.
namespace TOLMHelper {

class SystemInterfaceBase {
 public:
  virtual void setReadData() {}
  virtual void setWriteData() {}
  virtual void setMonitorData() {}
  virtual int waitForWriteDataReady() { return 1; }
  virtual int waitForReadDataReady() { return 1; }
  virtual void readData(float* data) {}
  virtual void writeData(const float* data) {}
  virtual void monitorData(float* data) {}
  virtual void readByte(unsigned char* data) {}
  virtual void writeByte(const unsigned char* data) {}
  virtual void monitorByte(unsigned char* data) {}
  virtual void readBuffer(int objectId, void* buffer) {}
  virtual void writeBuffer(int objectId, const void* buffer) {}
};

}  // namespace TOLMHelper
