#pragma once

namespace TOLMZorv {
namespace HRI {

/// A front end of the control task with a thread of its own (the pendant
/// worker, the short-command worker).
class HRIWorker {
 public:
  virtual bool start() = 0;
  virtual bool stop() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;

 protected:
  ~HRIWorker() = default;
};

}  // namespace HRI
}  // namespace TOLMZorv
